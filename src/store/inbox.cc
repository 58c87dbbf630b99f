#include "store/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "store/dir_entries.h"
#include "store/error.h"
#include "store/files.h"
#include "store/liveness.h"
#include "store/spool.h"

namespace pelk {

namespace {

// The header line of a message file, or std::nullopt when it is gone or not a message.
std::optional<MessageHeader> read_header(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  try {
    return parse_header(text.substr(0, end));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The writer's pid in a tmp/ name "<ns>.<pid>.<n>" (see unique_name), if it has one.
std::optional<std::int64_t> writer_pid(std::string_view name) {
  std::size_t first = name.find('.');
  std::size_t second = first == std::string_view::npos ? first : name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(name.data() + first + 1, name.data() + second, pid);
  if (ec != std::errc() || end != name.data() + second) return std::nullopt;
  return pid;
}

}  // namespace

std::string Inbox::deliver(const MessageHeader& header, int body_fd, bool deferred) const {
  return spool_message(SpoolDirs{paths_.root, paths_.tmp(), paths_.inbox()}, encode_header(header), body_fd, deferred);
}

std::string Inbox::deliver(const MessageHeader& header, std::string_view body, bool deferred) const {
  return spool_message(SpoolDirs{paths_.root, paths_.tmp(), paths_.inbox()}, encode_header(header), body, deferred);
}

std::vector<PendingMessage> Inbox::pending() const {
  std::vector<PendingMessage> messages;
  for (std::string& name : queued_messages(paths_.inbox())) {
    bool deferred = is_deferred_name(name);
    messages.push_back(PendingMessage{std::move(name), deferred});
  }
  return messages;
}

struct Inbox::Dirs {
  std::mutex opening;
  bool open = false;
  UniqueFd inbox, claimed, read;
};

Inbox::Inbox(PerchPaths paths) : paths_(std::move(paths)), dirs_(std::make_shared<Dirs>()) {}

const Inbox::Dirs& Inbox::dirs() const {
  // Two threads claiming through one Inbox must not both open, and one close the other's fds.
  std::lock_guard<std::mutex> lock(dirs_->opening);
  if (!dirs_->open) {
    UniqueFd inbox = paths_.root.open_directory(paths_.inbox(), true);
    UniqueFd claimed = paths_.root.open_directory(paths_.claimed(), true);
    UniqueFd read = paths_.root.open_directory(paths_.read(), true);
    dirs_->inbox = std::move(inbox);
    dirs_->claimed = std::move(claimed);
    dirs_->read = std::move(read);
    dirs_->open = true;
  }
  return *dirs_;
}

namespace {

// Renames `name` from one open directory to another. False when it is not there.
bool move_between(int from_fd, const fs::path& from, int to_fd, const fs::path& to, const std::string& name) {
  if (::renameat(from_fd, name.c_str(), to_fd, name.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw failure(errno_text("cannot move " + (from / name).string() + " to " + to.string(), errno));
}

}  // namespace

std::optional<fs::path> Inbox::claim(const std::string& name) const {
  const Dirs& d = dirs();
  if (move_between(d.inbox.get(), paths_.inbox(), d.claimed.get(), paths_.claimed(), name))
    return paths_.claimed() / name;
  return std::nullopt;
}

Message Inbox::read_claimed(const std::string& name) const {
  const fs::path path = paths_.claimed() / name;
  UniqueFd fd(::openat(dirs().claimed.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) throw failure(errno_text("cannot open message " + path.string(), errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw failure(errno_text("cannot read message " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) throw failure("message " + path.string() + " is not a regular file");
  // One read for the whole file, one more to see its end.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(errno_text("cannot read message " + path.string(), errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  try {
    return parse_message(bytes);
  } catch (const Error& e) {
    throw failure("message " + path.string() + ": " + e.what());
  }
}

void Inbox::done(const std::string& name) const {
  const Dirs& d = dirs();
  if (!move_between(d.claimed.get(), paths_.claimed(), d.read.get(), paths_.read(), name)) {
    throw failure("cannot mark message " + name + " handed out: it is gone from " + paths_.claimed().string());
  }
}

void Inbox::give_back(const std::string& name) const {
  const Dirs& d = dirs();
  if (!move_between(d.claimed.get(), paths_.claimed(), d.inbox.get(), paths_.inbox(), name)) {
    throw failure("cannot put message " + name + " back into the inbox: it is gone from " + paths_.claimed().string());
  }
}

std::vector<std::string> Inbox::claimed() const { return queued_messages(paths_.claimed()); }

std::size_t Inbox::give_back_all_claimed() const {
  std::vector<std::string> names = claimed();
  if (names.empty()) return 0;
  const Dirs& d = dirs();
  std::size_t moved = 0;
  for (const std::string& name : names) {
    if (move_between(d.claimed.get(), paths_.claimed(), d.inbox.get(), paths_.inbox(), name)) ++moved;
  }
  return moved;
}

void Inbox::prune_read(std::size_t keep) const {
  std::vector<std::string> names = queued_messages(paths_.read());
  if (names.size() <= keep) return;
  const int read_fd = dirs().read.get();
  for (std::size_t i = 0; i < names.size() - keep; ++i) {
    if (::unlinkat(read_fd, names[i].c_str(), 0) != 0 && errno != ENOENT) {
      throw failure(errno_text("cannot remove " + (paths_.read() / names[i]).string(), errno));
    }
  }
}

std::optional<MessageHeader> Inbox::header_of(const std::string& name) const {
  return read_header(paths_.inbox() / name);
}

bool Inbox::has_message_from(std::string_view from) const {
  for (const fs::path& dir : {paths_.inbox(), paths_.claimed(), paths_.read()}) {
    for (const std::string& name : queued_messages(dir)) {
      std::optional<MessageHeader> header = read_header(dir / name);
      if (header && header->from == from) return true;
    }
  }
  return false;
}

std::size_t Inbox::sweep_abandoned() const {
  std::size_t removed = 0;
  for (const std::string& name : queued_messages(paths_.tmp())) {
    std::optional<std::int64_t> pid = writer_pid(name);
    if (pid && !pid_alive(pid)) {
      paths_.root.remove_file(paths_.tmp() / name);
      ++removed;
    }
  }
  return removed;
}

Message read_message(const fs::path& path) {
  std::optional<std::string> bytes = read_file(path);
  if (!bytes) throw failure("message " + path.string() + " is gone");
  try {
    return parse_message(*bytes);
  } catch (const Error& e) {
    throw failure("message " + path.string() + ": " + e.what());
  }
}

InboxCount count_inbox(const fs::path& inbox) {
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
