// When pulses fall due (one every period, and the ones a Self scheduled) and how the Psyche is
// told of those outstanding. Times are wall-clock times, kept in the Psyche's perch so that a
// restarted runner keeps its timers; every call is given the time it is, so that a test can set
// the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelk::live {

using WallClock = std::chrono::system_clock;
using WallTime = std::chrono::time_point<WallClock, std::chrono::milliseconds>;

inline WallTime wall_now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(WallClock::now()); }

// Whole seconds from `now` until `due`, rounded up; 0 once it is due.
inline std::int64_t seconds_until(WallTime due, WallTime now) {
  const std::int64_t left = std::chrono::ceil<std::chrono::seconds>(due - now).count();
  return left > 0 ? left : 0;
}

struct ScheduledPulse {
  WallTime due;
  std::string note;
  std::string message_id;  // the [SCHEDULE_PULSE] message that armed it
};

// Everything about pulses that outlives a runner.
struct PulseState {
  WallTime next_periodic;
  std::int64_t seq = 0;                     // of the last periodic pulse sent
  std::vector<ScheduledPulse> scheduled;    // soonest first
  bool empty_block_owed = false;            // the last scheduled pulse fired: tell the Psyche once
  std::vector<std::string> armed_messages;  // the latest messages that armed a timer
};

// A message is handed out again after a crash; it arms its timer once. Kept for this many.
inline constexpr std::size_t kArmedRemembered = 64;
// More outstanding timers than this are refused: each is a line of every turn's passive block.
inline constexpr std::size_t kMaxScheduled = 50;

struct DuePulses {
  bool periodic = false;                  // the period came round
  std::vector<ScheduledPulse> scheduled;  // in the order they fell due
};

class Pulses {
 public:
  Pulses(std::chrono::seconds period, PulseState state) : period_(period), state_(std::move(state)) {}
  // A first start: the first periodic pulse one period from `now`.
  static Pulses starting(std::chrono::seconds period, WallTime now);

  // Arms a timer `in_seconds` from `now`. Nothing is armed twice for one message; false, and a
  // reason in `refused`, when nothing was armed.
  bool arm(WallTime now, std::int64_t in_seconds, std::string note, const std::string& message_id,
           std::string& refused);

  // The pulses due at `now`, taken off. A period that passed while nobody asked comes once: the
  // next one is a period after `now`.
  DuePulses take_due(WallTime now);

  // The soonest time something falls due.
  WallTime next_due() const;

  // What stands in front of the next message: the OUTSTANDING_PULSES block while timers are
  // outstanding, an empty one once after the last fired, else nothing. Taking it settles the
  // empty block.
  std::optional<std::string> take_passive_block(WallTime now);

  const PulseState& state() const { return state_; }
  std::int64_t next_seq() { return ++state_.seq; }

 private:
  std::chrono::seconds period_;
  PulseState state_;
};

// The passive block of outstanding pulses, put in front of a message for the Psyche's awareness
// only: the scheduled pulses not yet fired, soonest first.
// [PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]
// - due_in=<seconds>s note=<text>
// [/PASSIVE_CONTEXT]
// Seconds are rounded up, never below 0; with nothing outstanding, the block is empty.
std::string outstanding_pulses_block(const std::vector<ScheduledPulse>& outstanding, WallTime now);

}  // namespace pelk::live
