// The receiving side of a perch: hands pending messages out on a descriptor and waits for
// more through inotify. Deferred messages never wake it; as soon as one normal message is
// pending, every pending message is handed out, deferred ones included, in arrival order.
//
// Each message is claimed (inbox/ -> claimed/), written out whole, and only then done
// (claimed/ -> read/): a poller killed at any moment loses nothing, and the next poller (or
// `doctor --fix`) puts what it had claimed back into the inbox.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox.h"
#include "perch.h"
#include "poll_format.h"
#include "poller_lock.h"

namespace pelk {

// How a poller comes to its perch.
struct PollerStart {
  // Set the perch up for this process first (recording `session` and writing its session file);
  // otherwise the perch must exist, and its record's pid is the poller's own while it waits.
  bool setup = false;
  std::optional<std::string> session;
  // Ask a running poller to hand over instead of refusing.
  bool takeover = false;
  std::function<void(std::string_view)> note = [](std::string_view) {};
};

struct PollOptions {
  bool once = false;  // end after the first hand-out
  PollFormat format = PollFormat::Text;
  // End when this long passes without a hand-out (from the start, and again from each hand-out).
  std::optional<std::chrono::milliseconds> timeout;
  int out_fd = STDOUT_FILENO;
  int interrupt_fd = -1;  // ends the poll when readable (a signalfd); never read here
  // Only a safety net: inotify wakes the poller; this rescan catches what it could not see.
  std::chrono::milliseconds rescan{std::chrono::seconds(30)};
};

enum class PollEnd {
  HandedOut,    // --once, after a hand-out
  Stopped,      // the perch's ready marker went away
  Removed,      // the perch (or its inbox) was deleted or moved away
  Interrupted,  // interrupt_fd became readable
  TakenOver,    // another poller asked to take over (pelk poll --takeover)
  TimedOut,     // options.timeout passed without a hand-out
};

struct PollOutcome {
  PollEnd end;
  std::size_t handed_out = 0;
  std::optional<std::int64_t> taken_over_by;  // the asking poller's pid, for TakenOver
  std::size_t returned_claims = 0;  // messages of a dead poller put back into the inbox at the start
};

// Whether these pending messages wake a poller: at least one of them is not deferred.
bool wakes_poller(const std::vector<PendingMessage>& pending);

// One poll of one perch, from its lock to its end.
class Poller {
 public:
  // Takes the perch's poller lock, sets the perch up when asked (`perch` may not exist yet then),
  // and puts the watches in place: from then on nothing that arrives can be missed. A perch that
  // has no readable record and is not set up here is refused before anything is written.
  // Throws pelk::Error.
  Poller(const Store& store, const Perch& perch, const PollerStart& start);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  const Perch& perch() const;
  // Set when the poll ended before it began: the perch was stopped or removed meanwhile.
  std::optional<PollEnd> ended_early() const;

  // Runs until one of PollEnd happens. A message whose output fails is put back into the inbox
  // before pelk::Error is thrown, so no message is lost.
  PollOutcome run(const PollOptions& options);

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace pelk
