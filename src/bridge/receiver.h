// The machine's durable pull consumer, drained into local inboxes (inbound.h): a message is
// acknowledged once it is in its perch's inbox (or known to be there), terminated when it fails
// the checks of wire.h, and, for a perch that this machine does not have, acknowledged once it is
// in the waiting area (held.h), so that no message waits on the server for a perch and junk for
// perches that never come cannot stall the rest. The held messages are synced and acknowledged
// together, many at once, so that a flood of them costs a few syncs.
//
// Pulls ask for many messages at a time, sent by hand to the consumer's API subject and received on
// a plain subscription: libnats 3.4's Fetch is safe with a batch of one only (it writes past its
// array when earlier pulls' messages arrive late), and one message per round trip is too slow for
// a flood.
//
// A perch's messages are written in the order they were stored: what is held for a perch is
// delivered before anything newer for it, a message that the store cannot take now (a full disk)
// comes again after a pause and the later ones for its perch wait behind it; and when a message
// that the server handed out never arrived (the connection broke on the way, a cluster lost the
// consumer's leader), nothing later is written: the consumer is deleted and made again, so that
// what is unacknowledged comes again at once and in order. Where it cannot be deleted, nothing is
// pulled until the ack time has passed, after which the server hands the lost messages out before
// any later one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge/held.h"
#include "bridge/inbound.h"
#include "bridge/names.h"
#include "bridge/nats_client.h"
#include "bridge/run_state.h"
#include "bridge/settings.h"

namespace pelk::bridge {

class Receiver {
 public:
  // Reads what is held (held.h). Throws pelk::Error when it cannot.
  Receiver(const Store& store, const Settings& settings, RunState& state);

  // Pulls until a stop is requested.
  void run(Connection& connection);

 private:
  using Clock = std::chrono::steady_clock;
  // A message on its way into the waiting area, acknowledged once it is there.
  struct Holding {
    NatsPtr<natsMsg> message;
    InboundMessage inbound;
    std::uint64_t sequence = 0;
  };
  void open(Connection& connection);
  void retire(Connection& connection);
  // Takes one message, or waits a moment for one; asks for more first when few are on their way.
  // False when a delivery never arrived and the consumer must be made again.
  bool step(Connection& connection);
  // Whether the message is the delivery after the last one seen; false after a gap.
  bool in_sequence(const std::optional<Handout>& handout);
  void handle(Connection& connection, NatsPtr<natsMsg> message, std::uint64_t sequence);
  // Syncs what waits to be held and acknowledges it.
  void hold_pending(Connection& connection);
  void clear_pending();
  // Delivers what is held for `perch`. Throws pelk::Error when the store cannot take it now.
  void release(const std::string& perch);
  // Delivers what is held for perches that were set up meanwhile.
  void release_arrived(Connection& connection);
  // A message that the store could not take now comes again after a pause, and the later ones of
  // its perch wait behind it: each of them is remembered as waiting, and only the first that
  // waits is written.
  void wait(const std::string& perch, std::uint64_t sequence);
  // Whether a message of `perch` stored before `sequence` waits; this one then waits too.
  bool behind_earlier(const std::string& perch, std::uint64_t sequence);
  void written(const std::string& perch, std::uint64_t sequence);
  void report_held();

  InboundWriter writer_;
  HeldArea held_;
  const Settings& settings_;
  RunState& state_;
  std::vector<Holding> pending_;
  std::unordered_set<std::string> pending_ids_;
  std::set<std::string> pending_perches_;
  std::size_t pending_bytes_ = 0;
  // For each perch, its messages that wait to be written again (by stream sequence), and when each
  // was last seen.
  std::map<std::string, std::map<std::uint64_t, Clock::time_point>> waiting_;
  std::map<std::string, std::uint64_t> dropped_;  // per sending machine, since the bridge started
  NatsPtr<natsSubscription> subscription_;
  std::string inbox_;
  // The pulls asked for that may still bring messages, oldest first.
  struct Pull {
    int remaining = 0;
    Clock::time_point deadline;
  };
  std::deque<Pull> pulls_;
  unsigned subscriptions_ = 0;
  // The consumer's sequence of the next delivery; unknown (0) after the consumer was made again.
  std::uint64_t next_delivery_ = 0;
  // Until when the consumer is deleted and made again before anything more is pulled, so that
  // what was pulled but not acknowledged comes again at once and in stream order (the work-queue
  // stream still holds it): after a delivery that never arrived, and once when the bridge starts,
  // as an earlier bridge may have been killed with messages pulled. Where the bridge may not delete
  // it, past this time the consumer is used as it is and the server hands those messages out
  // again once their acknowledgement time (kAckWait) has passed, before any later one.
  std::optional<Clock::time_point> remake_until_ = Clock::time_point::min();
};

}  // namespace pelk::bridge
