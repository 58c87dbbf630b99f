// Pending messages: every regular file in a perch's inbox/ whose name does not start with '.'
// is one message waiting to be handed out (dot names are messages still being written).
#pragma once

#include <cstddef>
#include <filesystem>

namespace pelk {

struct InboxCount {
  std::size_t pending = 0;   // every pending message
  std::size_t deferred = 0;  // those of them that are deferred (named *.deferred)
};

// The pending messages in `inbox`; a missing inbox holds none. Other errors throw.
InboxCount count_inbox(const std::filesystem::path& inbox);
inline std::size_t count_pending(const std::filesystem::path& inbox) { return count_inbox(inbox).pending; }

}  // namespace pelk
