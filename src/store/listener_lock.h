// One poller per perch, and one watcher. A poller (pelk poll, live mode's runner) hands messages
// out; a watcher (pelk watch) only tells that they wait. Each holds an open-file-description lock
// (fcntl F_OFD_SETLK) on a file of the perch, `poller.lock` or `watcher.lock`, for its whole life:
// the kernel drops it when the holder ends, however it ends, so a crashed listener never leaves
// it held and a reused pid cannot pass for one. `list` asks about it with F_OFD_GETLK, which takes
// nothing. The holder writes its pid, and the pid of the agent host it serves when it knows one,
// into the file as information (the kernel does not tell an OFD lock's owner).
//
// Whoever hands messages out also holds the perch's directory locked with flock(2), for as long:
// a poller, and `pelk read` (ReaderLock), which holds only that. So no two of them ever hand out
// at one perch, and a read needs no file of its own: a full file system does not stop it.
//
// Byte 0 of the file is the poller's lock. Byte 1 is held for a moment by whoever puts the
// messages of a dead poller's claims back into the inbox (a starting poller, `doctor --fix`), so
// that two of them never do it at once and never while a live poller hands one out.
//
// A running poller is asked to end by `poller.takeover` appearing in the perch (written by
// `pelk poll --takeover`, holding the asker's pid); it ends between two messages. A watcher is
// asked the same way through `watcher.takeover`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/files.h"
#include "store/state_root.h"

namespace pelk {

enum class ListenerKind { Poller, Watcher };

// Whether a poller (or a watcher) listens at a perch now, its pid and the agent host's when it
// wrote them.
struct ListenerPresence {
  bool listening = false;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> host_pid;
};

// Asks without taking anything. A missing lock file means nobody listens; so does one that cannot
// be opened or is no regular file (`error` then says why).
ListenerPresence poller_presence(const PerchPaths& paths, std::string* error = nullptr);
ListenerPresence listener_presence(const PerchPaths& paths, ListenerKind kind, std::string* error = nullptr);

// Both listeners of a perch, each as listener_presence finds it.
struct Listeners {
  ListenerPresence poller;
  ListenerPresence watcher;
  // Someone hears at once of a message that reaches the perch: a poller hands it out, a watcher
  // tells that it waits.
  bool listening() const { return poller.listening || watcher.listening; }
};
Listeners listeners_at(const PerchPaths& paths);

struct TakeoverOptions {
  ListenerKind kind = ListenerKind::Poller;
  bool takeover = false;                                     // ask a running listener to end instead of refusing
  std::chrono::milliseconds wait{std::chrono::seconds(10)};  // how long it may take to end
  // The agent host this listener serves, written beside its pid. A holder whose host is gone
  // ends by itself within moments, so it is waited for rather than refused.
  std::optional<std::int64_t> host_pid;
  std::function<void(std::string_view)> note = [](std::string_view) {};
};

class ListenerLock {
 public:
  // Takes the perch's lock of `options.kind` (creating poller.lock or watcher.lock) and writes
  // this process's pid into it. Another listener of that kind holding it: pelk::Error (exit 1)
  // naming the perch and that listener, or with
  // `takeover`, a request that it end, and a wait for the lock (pelk::Error when it does not come
  // within `wait`). The perch directory must exist.
  static ListenerLock acquire(const PerchPaths& paths, std::string_view id, const TakeoverOptions& options = {});

  ListenerKind kind() const { return kind_; }
  // Where another listener of this kind asks this one to hand over.
  fs::path request_path() const;

  ListenerLock(ListenerLock&&) = default;
  ListenerLock& operator=(ListenerLock&&) = default;

  // Puts every message in claimed/ back into the inbox under its own name: the holder of the
  // lock claimed none of them, so their poller died before it had written them out whole.
  // Returns how many went back.
  std::size_t return_stranded_claims() const;

  // The pid in a takeover request that a live process other than this one made, if there is one.
  // A request whose writer is gone is removed.
  std::optional<std::int64_t> takeover_requested() const;

  const PerchPaths& paths() const { return paths_; }

 private:
  ListenerLock(PerchPaths paths, ListenerKind kind, UniqueFd fd, UniqueFd perch)
      : paths_(std::move(paths)), kind_(kind), fd_(std::move(fd)), perch_(std::move(perch)) {}
  PerchPaths paths_;
  ListenerKind kind_;
  UniqueFd fd_;
  UniqueFd perch_;  // a poller's: the perch's directory, locked
};

// What `pelk read` holds while it hands messages out: the perch's directory locked, as a poller
// locks it too. Needs no file: nothing is created or written to take it.
class ReaderLock {
 public:
  // The lock, or std::nullopt while a poller or another reader holds the perch. Throws
  // pelk::Error when the perch's directory cannot be opened or locked.
  static std::optional<ReaderLock> try_take(const PerchPaths& paths);

  // As ListenerLock::return_stranded_claims: no poller can be running while this is held.
  std::size_t return_stranded_claims() const;
  // The perch's directory, open.
  int perch_fd() const { return perch_.get(); }

 private:
  ReaderLock(PerchPaths paths, UniqueFd perch) : paths_(std::move(paths)), perch_(std::move(perch)) {}
  PerchPaths paths_;
  UniqueFd perch_;
};

// How many messages sit in claimed/ while no poller listens (0 while one does).
std::size_t count_stranded_claims(const PerchPaths& paths);

// What `doctor --fix` does for a perch: unless a poller listens, its stranded claims go back into
// the inbox. Returns how many went back.
std::size_t return_stranded_claims(const PerchPaths& paths);

}  // namespace pelk
