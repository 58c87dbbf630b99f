/*
 * Puts messages from other machines into local inboxes by way of a staged file and a mark named
 * after the message id. deliver looks at which of the two an earlier attempt left and does only
 * the steps still missing; finish_interrupted makes the same decision for what is staged, without
 * the message at hand. The writer keeps no record of its own in memory, so a new one carries on
 * from the files alone.
 */
#include "bridge/inbound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/dir_entries.h"
#include "store/error.h"
#include "store/files.h"
#include "store/message.h"
#include "store/spool.h"

namespace pelk::bridge {

namespace {

std::string staged_name(std::string_view id, bool deferred) {
  return std::string(id) + std::string(deferred ? kDeferredSuffix : kNormalSuffix);
}

// The name of the staged file of `id` in `dir`, if there is one.
std::optional<std::string> find_staged(const fs::path& dir, std::string_view id) {
  // Looks under both suffixes, so the file is found without knowing how the message was flagged
  // when it was staged.
  for (bool deferred : {false, true}) {
    std::string name = staged_name(id, deferred);
    if (path_exists(dir / name)) return name;
  }
  return std::nullopt;
}

// Copies the names out first, so that the caller can rename and remove entries without disturbing
// a directory read in progress. A missing directory gives an empty list.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  DirEntries entries(dir, IfAbsent::EmptyIfNoEntry);
  while (std::optional<DirEntries::Entry> entry = entries.next()) names.emplace_back(entry->name);
  return names;
}

// Moves the staged file into the perch's inbox and syncs the inbox, so that the message is there
// after a power loss once this returns.
void move_into_inbox(const Perch& perch, const fs::path& staging, const std::string& name) {
  const StateRoot& root = perch.paths.root;
  const UniqueFd dir = root.open_directory(staging);
  // Whether it is deferred is read from the suffix, since finish_interrupted has only the file
  // name to go by.
  admit_message(root, dir.get(), staging, name, perch.paths.inbox(), is_deferred_name(name));
  sync_fd(root.open_directory(perch.paths.inbox()).get(), perch.paths.inbox().string());
}

// Writes `bytes` as `dir`/`name`, synced: whole under a hidden name first.
void write_synced(const StateRoot& root, const fs::path& dir, const std::string& name, std::string_view bytes) {
  const UniqueFd dir_fd = root.open_directory(dir, true);
  const std::string tmp = "." + name + ".tmp";
  const fs::path shown = dir / tmp;
  // The temporary name is the same for each attempt at a message, so O_TRUNC reuses what a crash
  // left there, and O_NOFOLLOW makes a symbolic link at that name an error.
  UniqueFd fd(::openat(dir_fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) throw failure(errno_text("cannot create " + shown.string(), errno));
  try {
    write_all(fd.get(), bytes, shown.string());
    // Synced before the rename, or a power loss could leave the final name on a file without its
    // contents.
    sync_fd(fd.get(), shown.string());
    close_checked(fd, shown.string());
    if (::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), name.c_str()) != 0)
      throw failure(errno_text("cannot rename " + shown.string() + " to " + name, errno));
  } catch (...) {
    ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
    throw;
  }
}

}  // namespace

InboundWriter::InboundWriter(Store store, BridgePaths paths) : store_(std::move(store)), paths_(std::move(paths)) {}

bool InboundWriter::seen(std::string_view id) const { return path_exists(paths_.seen() / id); }

Delivery InboundWriter::deliver(const InboundMessage& message) const {
  std::optional<Perch> perch = store_.find(message.to);
  if (!perch) return Delivery::NoPerch;
  const fs::path staging = paths_.inbound() / message.to;
  if (seen(message.id)) {
    std::optional<std::string> staged = find_staged(staging, message.id);
    if (!staged) return Delivery::AlreadyDelivered;
    // The earlier copy is moved as it stands; the body that came now is not written.
    move_into_inbox(*perch, staging, *staged);
    return Delivery::Delivered;
  }
  paths_.root.make_dirs(paths_.seen());
  const std::string name = staged_name(message.id, message.deferred);
  std::string file = encode_header(MessageHeader{message.from.text(), message.sent, SenderBasis::Bridge});
  file += message.body;
  write_synced(paths_.root, staging, name, file);
  // The mark comes before the move: if the bridge stopped after a move without a mark, the next
  // copy would find no trace and be delivered a second time.
  paths_.root.touch_file(paths_.seen() / message.id);
  move_into_inbox(*perch, staging, name);
  // The mark too, so that a message that comes again after a power loss is still recognised.
  sync_fd(paths_.root.open_directory(paths_.seen()).get(), paths_.seen().string());
  return Delivery::Delivered;
}

std::size_t InboundWriter::finish_interrupted() const {
  std::size_t moved = 0;
  const fs::path inbound = paths_.inbound();
  DirEntries perches(inbound, IfAbsent::EmptyIfNoEntry);
  while (std::optional<DirEntries::Entry> entry = perches.next()) {
    if (!perches.is_dir(*entry)) continue;
    const std::string perch_id(entry->name);
    const fs::path staging = paths_.inbound() / perch_id;
    std::optional<Perch> perch = store_.find(perch_id);
    for (const std::string& name : entry_names(staging)) {
      // Hidden names are the temporary files of a staging that never finished.
      if (is_message_name(name) && seen(outbound_id(name))) {
        // Marked: it belongs in the inbox. Without its perch it waits, as its message does.
        if (perch) {
          move_into_inbox(*perch, staging, name);
          ++moved;
        }
      } else {
        paths_.root.remove_file(staging / name);
      }
    }
  }
  return moved;
}

// Goes by the mark's modification time in whole seconds. With keep at 3600, a mark from second
// 1000 stays at 4600 and goes just after. A message that comes again once its mark is gone is
// written again, so keep has to outlast any such return.
std::size_t InboundWriter::forget_older_than(std::chrono::seconds keep) const {
  const auto now = std::chrono::system_clock::now();
  std::size_t forgotten = 0;
  const fs::path seen_dir = paths_.seen();
  DirEntries marks(seen_dir, IfAbsent::EmptyIfNoEntry);
  while (std::optional<DirEntries::Entry> entry = marks.next()) {
    struct stat st;
    const std::string name(entry->name);
    if (::fstatat(marks.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto made = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - made <= keep) continue;
    // A mark that vanished since the fstatat is no error and still counts as forgotten.
    if (::unlinkat(marks.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      throw failure(errno_text("cannot remove " + (paths_.seen() / name).string(), errno));
    }
    ++forgotten;
  }
  return forgotten;
}

}  // namespace pelk::bridge
