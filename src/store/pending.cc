/*
 * Tallies an inbox in one pass over its entries; a deferred message adds to both figures, so
 * deferred is never more than pending.
 */
#include "store/pending.h"

#include "store/dir_entries.h"
#include "store/message.h"

namespace pelk {

InboxCount count_inbox(const std::filesystem::path& inbox) {
  InboxCount count;
  DirEntries dir(inbox, IfAbsent::EmptyIfNoEntry);
  while (std::optional<DirEntries::Entry> entry = dir.next()) {
    if (!is_message_name(entry->name) || !dir.is_regular(*entry)) continue;
    ++count.pending;
    if (is_deferred_name(entry->name)) ++count.deferred;
  }
  return count;
}

}  // namespace pelk
