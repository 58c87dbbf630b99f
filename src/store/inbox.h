// A perch's messages on disk, maildir style: a message is written whole under tmp/, then
// renamed into inbox/ (so readers and other senders never see it half written). Handing it out
// is at least once: the poller claims it by renaming it into claimed/ (so no other reader gets
// it), writes it out whole, and only then renames it into read/, where it is done. A message
// left in claimed/ by a poller that died goes back into inbox/ under its own name (see
// listener_lock.h), so a kill at any moment loses nothing and repeats at most the one message that
// was being written.
// Every regular file in inbox/ whose name does not start with '.' is one pending message.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/message.h"
#include "store/state_root.h"

namespace pelk {

struct PendingMessage {
  std::string name;  // file name in inbox/
  bool deferred = false;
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

  // Moves a pending message into claimed/ and returns its path there; std::nullopt when another
  // reader took it first. claim, done, give_back and read_claimed work on directories opened once
  // (created when missing): a link planted as inbox/, claimed/ or read/ fails the first of them.
  std::optional<fs::path> claim(const std::string& name) const;
  // Opens (and makes) those directories now.
  void open() const { dirs(); }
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
  struct Dirs;
  const Dirs& dirs() const;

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
// Other errors throw.
InboxCount count_inbox(const fs::path& inbox);
inline std::size_t count_pending(const fs::path& inbox) { return count_inbox(inbox).pending; }

}  // namespace pelk
