/*
 * Puts messages into queue directories as files and lists them back. Both spool_message overloads
 * hand spool_with a function that writes the content; spool_with owns the temporary file, its
 * syncs and its removal on failure, and lets rename_arrived move it into the queue. admit_message
 * uses the same rename for a file that is already whole. No state is kept between calls: the file
 * names alone carry the order, which message_names recovers by sorting.
 */
#include "store/spool.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "store/dir_entries.h"
#include "store/error.h"
#include "store/files.h"
#include "store/message.h"

namespace pelk {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Wall-clock time, because names made by different processes and across reboots must sort
// together; a steady clock may start over at boot.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Renames `name` of `from_fd` into `into_fd` under a fresh arrival name, which it returns.
std::string rename_arrived(const StateRoot& root, int from_fd, const fs::path& from, const std::string& name,
                           int into_fd, const fs::path& into, bool deferred) {
  for (;;) {
    // Named at the moment it arrives, so that names sort in arrival order.
    std::string arrived = message_file_name(now_ns(), deferred);
    // The flag makes the check and the rename one step: a plain rename would silently replace a
    // queued message of the same name. On such a clash the loop reads the clock again.
    if (::renameat2(from_fd, name.c_str(), into_fd, arrived.c_str(), RENAME_NOREPLACE) == 0) return arrived;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) {
      throw failure(errno_text("cannot move " + (from / name).string() + " to " + (into / arrived).string(), errno));
    }
    // A file system without RENAME_NOREPLACE.
    if (root.rename_no_replace(from / name, into / arrived)) return arrived;
  }
}

// `write_body` must write `head` and the body and throw on failure, since a normal return is taken
// to mean that the file is whole.
template <typename WriteBody>
std::string spool_with(const SpoolDirs& dirs, std::string_view head, bool deferred, WriteBody write_body) {
  const fs::path tmp = dirs.tmp / unique_name();
  auto discard = [&dirs, &tmp] {
    try {
      dirs.root.remove_file(tmp);
    } catch (const Error&) {
      // A poller removes what a failed writer leaves in tmp/.
    }
  };
  try {
    // Each directory is walked to once; the file work is relative to the descriptors.
    const UniqueFd tmp_dir = dirs.root.open_directory(dirs.tmp, true);
    const UniqueFd into_dir = dirs.root.open_directory(dirs.into, true);
    const std::string tmp_name = tmp.filename().string();
    UniqueFd fd(
        ::openat(tmp_dir.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (fd.get() < 0) throw failure(errno_text("cannot open " + tmp.string(), errno));
    ::fchmod(fd.get(), kFileMode);  // the umask may have taken bits away
    write_body(fd.get(), head, tmp.string());
    // Synced before the rename, so that after a power loss the queue does not hold a name whose
    // content never reached the disk.
    if (dirs.durable) sync_fd(fd.get(), tmp.string());
    close_checked(fd, tmp.string());
    std::string name =
        rename_arrived(dirs.root, tmp_dir.get(), dirs.tmp, tmp_name, into_dir.get(), dirs.into, deferred);
    // The rename changes the directory, not the file, so it needs a sync of its own to last.
    if (dirs.durable) sync_fd(into_dir.get(), dirs.into.string());
    return name;
  } catch (const Error& e) {
    discard();
    throw Error(e.exit(), std::string(e.what()) + "; nothing was delivered");
  } catch (...) {
    discard();
    throw;
  }
}

}  // namespace

std::string spool_message(const SpoolDirs& dirs, std::string_view head, int body_fd, bool deferred) {
  return spool_with(dirs, head, deferred, [body_fd](int fd, std::string_view first, const std::string& what) {
    // The head goes out with the first chunk: a small message is one write.
    std::string pending(first);
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
      ssize_t n = ::read(body_fd, chunk.get(), kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw failure(errno_text("cannot read the message body", errno));
      }
      if (n == 0) break;
      pending.append(chunk.get(), static_cast<std::size_t>(n));
      // With a 100-byte head and a full first read, 65636 bytes are pending and go out at once;
      // short reads, as from a pipe, gather until 65536 is reached.
      if (pending.size() >= kChunk) {
        write_all(fd, pending, what);
        pending.clear();
      }
    }
    // Writes the remainder, which is the head alone when the body is empty.
    write_all(fd, pending, what);
  });
}

std::string spool_message(const SpoolDirs& dirs, std::string_view head, std::string_view body, bool deferred) {
  return spool_with(dirs, head, deferred, [body](int fd, std::string_view first, const std::string& what) {
    write_all(fd, first, what);
    write_all(fd, body, what);
  });
}

std::vector<std::string> queued_messages(const StateRoot& root, const fs::path& dir) {
  DirEntries list(root, dir, IfAbsent::EmptyIfNoDirectory);
  return message_names(list);
}

std::vector<std::string> queued_messages(const fs::path& dir) {
  DirEntries list(dir, IfAbsent::EmptyIfNoDirectory);
  return message_names(list);
}

std::vector<std::string> message_names(DirEntries& list) {
  std::vector<std::string> names;
  while (std::optional<DirEntries::Entry> entry = list.next()) {
    // The name is tested first, so the file type is asked only of entries named like messages.
    if (is_message_name(entry->name) && list.is_regular(*entry)) names.emplace_back(entry->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string admit_message(const StateRoot& root, int from_fd, const fs::path& from, const std::string& name,
                          const fs::path& into, bool deferred) {
  const UniqueFd into_dir = root.open_directory(into, true);
  return rename_arrived(root, from_fd, from, name, into_dir.get(), into, deferred);
}

}  // namespace pelk
