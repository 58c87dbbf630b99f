// What a poller and a watcher share from their start to their end: the perch's lock for their
// kind, the perch set up when asked, the record's pid made the listener's own while it waits and
// handed back afterwards, and the inotify watches that tell of arrivals, of the perch stopped or
// removed, and of a request to hand over. Both end where they look, never in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/inbox.h"
#include "store/listener_lock.h"
#include "store/perch.h"
#include "store/watch.h"

namespace pelk {

// How a listener comes to its perch.
struct ListenerStart {
  // Claim the perch for this process first (see claim_perch: recording `session` and writing its
  // session file); otherwise the perch must exist, and its record's pid is the listener's own
  // while it waits.
  bool setup = false;
  std::optional<std::string> session;
  // Ask a running listener of the same kind to hand over instead of refusing; with `setup`, also
  // take the perch over from another live session that holds it.
  bool takeover = false;
  // The agent host this listener serves, when it is known (see host.h): noted beside its pid.
  std::optional<std::int64_t> host_pid;
  std::function<void(std::string_view)> note = [](std::string_view) {};
};

enum class PollEnd {
  HandedOut,    // poll --once, after a hand-out
  Stopped,      // the perch's ready marker went away
  Removed,      // the perch (or its inbox) was deleted or moved away
  Interrupted,  // the interrupt descriptor became readable
  TakenOver,    // another listener asked to take over (--takeover)
  TimedOut,     // the timeout passed without a hand-out
  HostGone,     // the agent host that the listener served ended
  RunOver,      // the headless run of the agent host that the listener served had its last turn
  Moved,        // the session that the listener served has another perch now
};

// Something else that may end a listener: its descriptor becomes readable when it may, and `ends`,
// asked then, says whether it does and how (and takes what made the descriptor readable).
struct EndCheck {
  int fd = -1;
  std::function<std::optional<PollEnd>()> ends;
};

// Descriptors that end a listener when they become readable; -1 for none. Never read here.
struct EndSignals {
  int interrupt_fd = -1;  // a signalfd
  int host_fd = -1;       // a pidfd of the agent host
  std::vector<EndCheck> checks = {};
};

class Listener {
 public:
  // Takes the perch's lock of `kind` and claims the perch when asked (`perch` may not exist yet then;
  // another live session's perch is refused before anything is written). A perch that has no readable record and is
  // not set up here is refused before anything is written. The watches come later (arm), with `inbox_events` (IN_*
  // bits) on inbox/ and `claimed_events` on claimed/ (none: not watched): a listener that finds what it came for at
  // its first look needs none. Throws pelk::Error.
  Listener(const Store& store, const Perch& perch, const ListenerStart& start, ListenerKind kind,
           std::uint32_t inbox_events, std::uint32_t claimed_events = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const Perch& perch() const { return perch_; }
  const Store& store() const { return store_; }
  const ListenerLock& lock() const { return lock_; }
  Inbox& inbox() { return inbox_; }
  void note(std::string_view text) const { note_(text); }

  // Set when the listening ended before it began: the perch was stopped or removed meanwhile.
  std::optional<PollEnd> ended_early() const { return ended_early_; }
  // The asking listener's pid, once a takeover ended this one.
  std::optional<std::int64_t> taken_over_by() const { return taken_over_by_; }

  // Sleeps until the inbox may have changed or `sleep` passes; returns how the listening ends
  // when it does. The first call only puts the watches in place and returns at once: what arrived
  // since the caller looked is in no watch's queue, so the caller looks once more before it
  // sleeps, and from then on nothing that arrives can be missed. The first sleep makes the
  // record's pid this process's.
  std::optional<PollEnd> wait(std::chrono::milliseconds sleep, const EndSignals& signals);
  // One look, without waiting; the watches are put in place first if they are not yet.
  // `changed` is set when events came (what they announced is not seen until the inbox is listed
  // again).
  std::optional<PollEnd> look(const EndSignals& signals, bool& changed);
  // Whether another listener asked this one to hand over (a request file is checked).
  bool takeover_asked();
  // Removes what senders that died left in tmp/; trouble is a note, never an end.
  void sweep();
  // Hands the record's pid back, unless `end` left the perch stopped or removed.
  void finish(std::optional<PollEnd> end);

 private:
  class PidTakeover;
  // Puts the watches in place; how the listening ends when the perch went away meanwhile.
  std::optional<PollEnd> arm();
  bool armed() const { return watch_.has_value(); }
  std::optional<PollEnd> handle_events();
  std::optional<PollEnd> check_store() const;
  std::optional<PollEnd> poll_once(int timeout_ms, const EndSignals& signals, bool& changed);

  const Store& store_;
  Perch perch_;
  std::function<void(std::string_view)> note_;
  ListenerLock lock_;
  std::unique_ptr<PidTakeover> takeover_;
  Inbox inbox_;
  std::optional<PollEnd> ended_early_;
  std::optional<std::int64_t> taken_over_by_;
  std::string request_name_;
  std::uint32_t inbox_events_;
  std::uint32_t claimed_events_;
  std::optional<Watch> watch_;
  int inbox_wd_ = -1;
  int perch_wd_ = -1;
};

}  // namespace pelk
