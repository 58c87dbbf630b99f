/*
 * Keeps a perch's messages as files that move between directories: delivery goes through tmp/ into
 * the inbox, claim moves a message to claimed, done moves it on to read, and give_back returns it
 * to the inbox. Moves are renames between directory descriptors that an Inbox opens when first
 * needed and then keeps. A mutex guards the opening of these descriptors and the listings made
 * through them. PendingList holds the names of one inbox listing and sorts them only as far as a
 * reader goes.
 */
#include "store/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The header line of the message file `name` of the open directory `dir_fd`, or std::nullopt when
// it is gone or not a message.
std::optional<MessageHeader> read_header(int dir_fd, const std::string& name) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a named
  // pipe.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  // The header line must end within the first 1024 bytes read; without a newline there the file is
  // treated as no message.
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
  // The text between the first two dots must be a number to its end: "17.4242.3" gives 4242,
  // "17.x.3" nothing.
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

// All names share one string. Spans hold offsets rather than views, since growing the string may
// move its bytes.
void PendingList::add(std::string_view name) {
  spans_.emplace_back(static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size()));
  names_ += name;
}

// Names before taken_ are handed out, those from there to ordered_ are sorted, and the rest are in
// no order. With 1000 names the parts sorted are 64, 64, 128, 256 and 488.
std::optional<PendingMessage> PendingList::next() {
  if (taken_ == ordered_) {
    if (ordered_ == spans_.size()) return std::nullopt;
    // The next part put in order is as large as all before it: a reader that takes everything
    // sorts the whole once over, one that takes a page sorts little more than the page.
    const std::size_t part = std::min(spans_.size() - ordered_, std::max<std::size_t>(64, ordered_));
    auto by_name = [this](const auto& x, const auto& y) {
      return std::string_view(names_).substr(x.first, x.second) < std::string_view(names_).substr(y.first, y.second);
    };
    const auto first = spans_.begin() + static_cast<std::ptrdiff_t>(ordered_);
    const auto end = first + static_cast<std::ptrdiff_t>(part);
    // This brings the smallest remaining names to the front, so sorting just this part still gives
    // the right order overall. The last part takes all that is left and needs no split.
    if (end != spans_.end()) std::nth_element(first, end, spans_.end(), by_name);
    std::sort(first, end, by_name);
    ordered_ += part;
  }
  const std::string_view taken = name(taken_++);
  return PendingMessage{std::string(taken), is_deferred_name(taken)};
}

struct Inbox::Dirs {
  std::mutex opening;
  UniqueFd fds[kDirCount];
  bool listed[kDirCount] = {};  // read since it was opened: a listing starts by rewinding it
};

Inbox::Inbox(PerchPaths paths) : paths_(std::move(paths)), dirs_(std::make_shared<Dirs>()) {}

fs::path Inbox::path_of(Which which) const {
  switch (which) {
    case kInbox:
      return paths_.inbox();
    case kClaimed:
      return paths_.claimed();
    case kRead:
    case kDirCount:
      break;
  }
  return paths_.read();
}

int Inbox::dir(Which which) const {
  // Two threads working through one Inbox must not both open, and one close the other's fd.
  std::lock_guard<std::mutex> lock(dirs_->opening);
  UniqueFd& fd = dirs_->fds[which];
  // The descriptor stays open for later calls, which return it without opening the path again.
  if (fd.get() < 0) fd = paths_.root.open_directory(path_of(which), true);
  return fd.get();
}

void Inbox::open() const {
  for (Which which : {kInbox, kClaimed, kRead}) dir(which);
}

// The visitor runs with the lock held. It must not call dir() or list(), which take the same mutex
// and would block forever.
template <typename Visit>
void Inbox::list(Which which, Visit visit) const {
  const fs::path path = path_of(which);
  // Held for the listing: a listing of an open directory moves its offset.
  std::lock_guard<std::mutex> lock(dirs_->opening);
  UniqueFd& fd = dirs_->fds[which];
  // A missing directory leaves the descriptor empty, so the next listing looks for it again.
  if (fd.get() < 0) {
    fd = paths_.root.open_existing_directory(path);
    if (fd.get() < 0) return;  // missing: nothing in it
  }
  // The exchange passes false for the first listing of a descriptor and true for later ones, which
  // must start by rewinding.
  DirEntries listing(fd.get(), path, std::exchange(dirs_->listed[which], true));
  visit(listing);
}

PendingList Inbox::list_pending() const {
  PendingList list;
  // The local variable hides the method of the same name, hence this->.
  this->list(kInbox, [&list](DirEntries& listing) {
    while (std::optional<DirEntries::Entry> entry = listing.next()) {
      if (is_message_name(entry->name) && listing.is_regular(*entry)) list.add(entry->name);
    }
  });
  return list;
}

std::vector<PendingMessage> Inbox::pending() const {
  PendingList list = list_pending();
  std::vector<PendingMessage> messages;
  messages.reserve(list.size());
  while (std::optional<PendingMessage> message = list.next()) messages.push_back(std::move(*message));
  return messages;
}

namespace {

// Renames `name` from one open directory to another. False when it is not there.
bool move_between(int from_fd, const fs::path& from, int to_fd, const fs::path& to, const std::string& name) {
  // A rename is atomic: when two processes move the same message, one succeeds and the other gets
  // ENOENT, which is reported as false and not as an error.
  if (::renameat(from_fd, name.c_str(), to_fd, name.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw failure(errno_text("cannot move " + (from / name).string() + " to " + to.string(), errno));
}

// The message file `name` of the open directory `dir_fd`, open on `dir`; std::nullopt when it is
// gone.
std::optional<Message> read_message_at(int dir_fd, const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  std::optional<std::string> bytes = read_beneath(dir_fd, name, path);
  if (!bytes) return std::nullopt;
  try {
    return parse_message(*bytes);
  } catch (const Error& e) {
    throw failure("message " + path.string() + ": " + e.what());
  }
}

}  // namespace

std::optional<Message> Inbox::read_pending(const std::string& name) const {
  return read_message_at(dir(kInbox), paths_.inbox(), name);
}

// This goes from the inbox straight to read, past claimed; false means that the message had
// already left the inbox.
bool Inbox::mark_read(const std::string& name) const {
  return move_between(dir(kInbox), paths_.inbox(), dir(kRead), paths_.read(), name);
}

// The caller that gets a path back is the one that holds the message; nothing comes back when
// another was faster.
std::optional<fs::path> Inbox::claim(const std::string& name) const {
  if (move_between(dir(kInbox), paths_.inbox(), dir(kClaimed), paths_.claimed(), name)) return paths_.claimed() / name;
  return std::nullopt;
}

Message Inbox::read_claimed(const std::string& name) const {
  std::optional<Message> message = read_message_at(dir(kClaimed), paths_.claimed(), name);
  // A claimed message is expected to stay until done or give_back, so its absence is an error
  // here, unlike in read_pending.
  if (!message) throw failure("cannot open message " + (paths_.claimed() / name).string() + ": it is gone");
  return std::move(*message);
}

void Inbox::done(const std::string& name) const {
  // Only a claimed message can be finished this way: for one still in the inbox the move finds
  // nothing and this throws.
  if (!move_between(dir(kClaimed), paths_.claimed(), dir(kRead), paths_.read(), name)) {
    throw failure("cannot mark message " + name + " handed out: it is gone from " + paths_.claimed().string());
  }
}

void Inbox::give_back(const std::string& name) const {
  if (!move_between(dir(kClaimed), paths_.claimed(), dir(kInbox), paths_.inbox(), name)) {
    throw failure("cannot put message " + name + " back into the inbox: it is gone from " + paths_.claimed().string());
  }
}

std::vector<std::string> Inbox::claimed() const {
  std::vector<std::string> names;
  list(kClaimed, [&names](DirEntries& listing) { names = message_names(listing); });
  return names;
}

std::size_t Inbox::give_back_all_claimed() const {
  std::vector<std::string> names = claimed();
  if (names.empty()) return 0;
  std::size_t moved = 0;
  for (const std::string& name : names) {
    // A name that went away after the listing is skipped and not counted, where give_back would
    // throw.
    if (move_between(dir(kClaimed), paths_.claimed(), dir(kInbox), paths_.inbox(), name)) ++moved;
  }
  return moved;
}

void Inbox::prune_read(std::size_t keep) const {
  // The descriptor is fetched before list(), whose visitor could not call dir().
  const int read_fd = dir(kRead);
  std::vector<std::string> names;
  list(kRead, [&names](DirEntries& listing) { names = message_names(listing); });
  // This check also keeps the unsigned subtraction below from wrapping around.
  if (names.size() <= keep) return;
  // Names are removed from the front of the list: with 5 names and keep 3, the first two go. One
  // that is already gone is no error.
  for (std::size_t i = 0; i < names.size() - keep; ++i) {
    if (::unlinkat(read_fd, names[i].c_str(), 0) != 0 && errno != ENOENT) {
      throw failure(errno_text("cannot remove " + (paths_.read() / names[i]).string(), errno));
    }
  }
}

std::optional<MessageHeader> Inbox::header_of(const std::string& name) const { return read_header(dir(kInbox), name); }

bool Inbox::has_message_from(std::string_view from) const {
  // The order follows a message's way forward, so one that is claimed or finished during the
  // search can still be met in a later directory.
  for (const fs::path& dir : {paths_.inbox(), paths_.claimed(), paths_.read()}) {
    DirEntries listing(paths_.root, dir, IfAbsent::EmptyIfNoDirectory);
    for (const std::string& name : message_names(listing)) {
      std::optional<MessageHeader> header = read_header(listing.fd(), name);
      if (header && header->from == from) return true;
    }
  }
  return false;
}

std::size_t Inbox::sweep_abandoned() const {
  std::size_t removed = 0;
  for (const std::string& name : queued_messages(paths_.root, paths_.tmp())) {
    std::optional<std::int64_t> pid = writer_pid(name);
    // A file is removed only when its name gives a pid and that process is dead. A live writer may
    // still be filling its file, and a name without a pid tells nothing.
    if (pid && !pid_alive(pid)) {
      paths_.root.remove_file(paths_.tmp() / name);
      ++removed;
    }
  }
  return removed;
}

// Takes a full path and needs no Inbox; a missing file is an error here, not an empty result.
Message read_message(const fs::path& path) {
  std::optional<std::string> bytes = read_file(path);
  if (!bytes) throw failure("message " + path.string() + " is gone");
  try {
    return parse_message(*bytes);
  } catch (const Error& e) {
    throw failure("message " + path.string() + ": " + e.what());
  }
}

namespace {

InboxCount counted(DirEntries& dir) {
  InboxCount count;
  while (std::optional<DirEntries::Entry> entry = dir.next()) {
    if (!is_message_name(entry->name) || !dir.is_regular(*entry)) continue;
    // Deferred messages count in both numbers: three messages with one deferred give pending 3 and
    // deferred 1.
    ++count.pending;
    if (is_deferred_name(entry->name)) ++count.deferred;
  }
  return count;
}

}  // namespace

InboxCount count_inbox(const fs::path& inbox) {
  DirEntries dir(inbox, IfAbsent::EmptyIfNoEntry);
  return counted(dir);
}

InboxCount count_inbox(const StateRoot& root, const fs::path& inbox) {
  DirEntries dir(root, inbox, IfAbsent::EmptyIfNoEntry);
  return counted(dir);
}

}  // namespace pelk
