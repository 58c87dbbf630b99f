// The machine's durable pull consumer, drained into local inboxes (inbound.h): a message is
// acknowledged once it is in its perch's inbox (or known to be there), terminated when it fails
// the checks of wire.h, and left unacknowledged, to come again after a pause, while its perch is
// missing. A perch's messages are written in the order they were stored: while an earlier one
// waits, a later one for the same perch waits too; and when a message that the server handed out
// never arrived (the connection broke on the way, a cluster lost the consumer's leader), nothing
// later is written: the consumer is deleted and made again, so that what is unacknowledged comes
// again at once and in order. Where it cannot be deleted, nothing is pulled until the ack time has
// passed, after which the server hands the lost messages out before any later one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bridge/inbound.h"
#include "bridge/nats_client.h"
#include "bridge/run_state.h"
#include "bridge/settings.h"

namespace pelk::bridge {

class Receiver {
 public:
  Receiver(const Store& store, const Settings& settings, RunState& state);

  // Pulls until a stop is requested.
  void run(Connection& connection);

 private:
  // What the server tells of a message it handed out. Unknown for one without its metadata: that
  // one counts as in sequence, stored at 0 and delivered once.
  struct Handout {
    bool known = false;
    std::uint64_t stream_sequence = 0;
    std::uint64_t consumer_sequence = 0;
    std::uint64_t delivered = 1;
  };
  static Handout handout_of(natsMsg* message);
  // Whether the message is the delivery after the last one seen; false after a gap.
  bool in_sequence(const Handout& handout);
  void handle(natsMsg* message, const Handout& handout);
  void wait_for_perch(natsMsg* message, const std::string& perch, std::uint64_t sequence, std::uint64_t delivered);
  void delivered_to(const std::string& perch, std::uint64_t sequence);
  // Whether a message stored before `sequence` for `perch` still waits.
  bool earlier_waits(const std::string& perch, std::uint64_t sequence);
  void report_waiting();

  InboundWriter writer_;
  const Settings& settings_;
  RunState& state_;
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::map<std::uint64_t, Clock::time_point> sequences;  // when each was first seen waiting
    std::string since;
  };
  std::map<std::string, Waiting> waiting_;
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
