// The receiving side of a perch: hands pending messages out on a descriptor and waits for
// more through inotify. Deferred messages never wake it; as soon as one normal message is
// pending, every pending message is handed out, deferred ones included, in arrival order.
//
// Each message is claimed (inbox/ -> claimed/), written out whole, and only then done
// (claimed/ -> read/): a poller killed at any moment loses nothing, and the next poller (or
// `doctor --fix`) puts what it had claimed back into the inbox. A backlog goes out from one
// listing, oldest first. The poller looks before it watches: one that finds a message at once
// (poll --once) never sets up inotify.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "store/inbox.h"
#include "store/listener.h"
#include "store/perch.h"
#include "store/poll_format.h"

namespace pelk {

struct PollOptions {
  bool once = false;  // end after the first hand-out
  PollFormat format = PollFormat::Text;
  // End when this long passes without a hand-out (from the start, and again from each hand-out).
  std::optional<std::chrono::milliseconds> timeout;
  int out_fd = STDOUT_FILENO;
  EndSignals ends;
  // Only a safety net: inotify wakes the poller; this rescan catches what it could not see.
  std::chrono::milliseconds rescan{std::chrono::seconds(30)};
};

struct PollOutcome {
  PollEnd end;
  std::size_t handed_out = 0;
  std::optional<std::int64_t> taken_over_by;  // the asking poller's pid, for TakenOver
  std::size_t returned_claims = 0;            // messages of a dead poller put back into the inbox at the start
};

// Whether these pending messages wake a poller: at least one of them is not deferred.
bool wakes_poller(const std::vector<PendingMessage>& pending);

// One poll of one perch, from its lock to its end.
class Poller {
 public:
  // See Listener: the poller's lock is taken, the perch set up when asked, the watches put in place.
  Poller(const Store& store, const Perch& perch, const ListenerStart& start);

  const Perch& perch() const { return listener_.perch(); }
  std::optional<PollEnd> ended_early() const { return listener_.ended_early(); }

  // Runs until one of PollEnd happens. A message whose output fails is put back into the inbox
  // before pelk::Error is thrown, so no message is lost.
  PollOutcome run(const PollOptions& options);

 private:
  PollEnd loop(const PollOptions& options);
  // Hands out the pending messages in order. Returns how the poll ends when it ends between two.
  std::optional<PollEnd> hand_out(const std::vector<PendingMessage>& pending, const PollOptions& options);

  Listener listener_;
  std::size_t handed_out_ = 0;
  std::size_t returned_ = 0;
  bool look_again_ = false;
  bool just_looked_ = false;  // the poller has just started or woken: it need not look again
};

}  // namespace pelk
