// A perch's messages on disk, maildir style: a message is written whole under tmp/, then
// renamed into inbox/ (so readers and other senders never see it half written). Handing it out
// is at least once, by the one holder of the perch (listener_lock.h): it writes a message out
// whole, and only then renames it into read/, where it is done. A poller (and live mode's runner)
// first claims it by renaming it into claimed/, and a message left there by one that died goes
// back into inbox/ under its own name; `pelk read` reads where the messages wait. A kill at any
// moment loses nothing and repeats at most what was being written.
// Every regular file in inbox/ whose name does not start with '.' is one pending message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/message.h"
#include "store/state_root.h"

namespace pelk {

struct PendingMessage {
  std::string name;  // file name in inbox/
  bool deferred = false;
};

// The pending messages that one listing of an inbox found, taken oldest first. They are put in
// order as they are taken, a part at a time, so that a reader that takes one page of a long
// backlog pays for little more than the listing.
class PendingList {
 public:
  // How many the listing found.
  std::size_t size() const { return spans_.size(); }
  // The oldest not taken yet; std::nullopt after the last.
  std::optional<PendingMessage> next();

 private:
  friend class Inbox;
  void add(std::string_view name);
  std::string_view name(std::size_t i) const {
    return std::string_view(names_).substr(spans_[i].first, spans_[i].second);
  }

  std::string names_;                                           // every name, one after the other
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // where each lies in names_
  std::size_t ordered_ = 0;                                     // spans_ before this are in order
  std::size_t taken_ = 0;
};

class Inbox {
 public:
  // How many handed-out messages read/ keeps for reply.
  static constexpr std::size_t kReadKept = 256;

  explicit Inbox(PerchPaths paths);

  // Writes one message whose body is everything read from `body_fd` until end of input.
  // Returns its file name in inbox/. Nothing reaches inbox/ unless the whole body was read.
  std::string deliver(const MessageHeader& header, int body_fd, bool deferred) const;
  std::string deliver(const MessageHeader& header, std::string_view body, bool deferred) const;

  // Pending messages in arrival order (name order). A missing inbox/ holds none.
  std::vector<PendingMessage> pending() const;
  // The same, one listing taken oldest first (see PendingList).
  PendingList list_pending() const;

  // For the holder of the perch (see listener_lock.h). The pending message `name`, read where it waits;
  // std::nullopt when it is gone. Throws pelk::Error when it cannot be read or is not a message.
  std::optional<Message> read_pending(const std::string& name) const;
  // Marks a pending message handed out: moves it into read/. False when it is gone.
  bool mark_read(const std::string& name) const;

  // The work on inbox/, claimed/ and read/ goes through directories opened once (created when
  // missing), by whichever call needs each first: a link planted as one fails that call.
  //
  // Moves a pending message into claimed/ and returns its path there; std::nullopt when another
  // reader took it first.
  std::optional<fs::path> claim(const std::string& name) const;
  // Opens (and makes) all three now.
  void open() const;
  // The claimed message. Throws pelk::Error when it cannot be read or is not a message.
  Message read_claimed(const std::string& name) const;
  // Marks a claimed message handed out: moves it into read/.
  void done(const std::string& name) const;
  // Puts a claimed message back into inbox/ under its own name (its place in the order).
  void give_back(const std::string& name) const;
  // Puts every claimed message back into inbox/; only for the holder of the perch's poller lock.
  // Returns how many went back.
  std::size_t give_back_all_claimed() const;
  // The names in claimed/, sorted.
  std::vector<std::string> claimed() const;
  // Deletes the oldest handed-out messages beyond the newest `keep`.
  void prune_read(std::size_t keep = kReadKept) const;

  // The header of the pending message `name`; std::nullopt when it is gone or is no message.
  std::optional<MessageHeader> header_of(const std::string& name) const;

  // Whether a message from `from` is pending, being handed out or was handed out (and is still
  // kept).
  bool has_message_from(std::string_view from) const;

  // Removes files in tmp/ left behind by senders that died while writing. Returns how many.
  std::size_t sweep_abandoned() const;

  const PerchPaths& paths() const { return paths_; }

 private:
  enum Which { kInbox, kClaimed, kRead, kDirCount };
  struct Dirs;
  // The directory's descriptor, opened (and made) now if it is not open yet.
  int dir(Which which) const;
  // Lists the directory, opened (not made) now if it is not open yet; a missing one lists empty.
  template <typename Visit>
  void list(Which which, Visit visit) const;
  fs::path path_of(Which which) const;

  PerchPaths paths_;
  // The perch's directories, opened on first use by whichever thread comes first; copies of an
  // Inbox share them.
  std::shared_ptr<Dirs> dirs_;
};

// The whole message file. Throws pelk::Error when it cannot be read or is not a message.
Message read_message(const fs::path& path);

struct InboxCount {
  std::size_t pending = 0;   // every pending message
  std::size_t deferred = 0;  // those of them that are deferred (named *.deferred)
};

// The pending messages in `inbox`, counted without opening one; a missing inbox holds none.
// Other errors throw. With a state root, the inbox lies below it and is reached without a link.
InboxCount count_inbox(const fs::path& inbox);
InboxCount count_inbox(const StateRoot& root, const fs::path& inbox);
inline std::size_t count_pending(const fs::path& inbox) { return count_inbox(inbox).pending; }
inline std::size_t count_pending(const StateRoot& root, const fs::path& inbox) {
  return count_inbox(root, inbox).pending;
}

}  // namespace pelk
