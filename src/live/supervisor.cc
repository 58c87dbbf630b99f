/*
 * Runs an AgentHost session by session and turn by turn, and remembers what outlives a single
 * call: whether a session runs, whether it has begun, its highest reported cost and why the last
 * one ended. start() resets the per-session state, and run_turn() sends a text and reads events
 * until a result, an end, an interrupt or the time limit. A crashed turn leaves running_ set until
 * gone() or end() closes the session. next_restart() then gives the wait before another start(),
 * or nothing, in which case give_up_why() words the reason from last_end_.
 */
#include "live/supervisor.h"

#include <algorithm>
#include <cstdio>

#include "store/error.h"
#include "text/utf8.h"

namespace pelk::live {

namespace {

using std::chrono::milliseconds;

// %g drops trailing zeros: 1500 ms gives "1.5", 2000 ms gives "2".
std::string seconds_text(milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(time.count()) / 1000.0);
  return text;
}

std::string bytes_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

HostSupervisor::HostSupervisor(AgentHost& host, Clock& clock, SupervisorPolicy policy,
                               std::function<void(std::string_view)> log, std::function<void()> began)
    : host_(host), clock_(clock), policy_(std::move(policy)), log_(std::move(log)), began_hook_(std::move(began)) {}

void HostSupervisor::start() {
  ++sessions_;
  try {
    host_.start();
  } catch (const Error& e) {
    last_end_ = e.what();
    throw;
  }
  running_ = true;
  began_ = false;
  // A new session's running total is measured from zero, not from the previous session's.
  session_cost_ = 0;
}

Turn HostSupervisor::run_turn(const std::string& text, const TurnWatch& watch) {
  Turn turn;
  // One deadline covers both the sending and the reading.
  const Clock::Steady::time_point deadline = clock_.steady() + policy_.turn_limit;
  if (!host_.send(text, deadline)) {
    turn.why = "the agent host ended before it took the turn";
    return turn;
  }
  turn.written = clock_.steady();
  watch.written();
  for (;;) {
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - clock_.steady());
    // With 200 ms left and a timer due in 500 ms this sleeps 200 ms. Past the deadline `left` is
    // negative; raising it to zero keeps the upper bound from falling below the lower, which
    // std::clamp does not allow.
    const milliseconds sleep = std::clamp(watch.between(), milliseconds(0), std::max(left, milliseconds(0)));
    HostRead got;
    clock_.wait(sleep, [&](milliseconds block) {
      got = host_.read(block, watch.interrupt_fd);
      return got.interrupted || got.ended || !got.events.empty();
    });
    if (got.interrupted) {
      if (watch.ends()) {
        turn.kind = Turn::Kind::Interrupted;
        return turn;
      }
      continue;
    }
    // Events are handled before got.ended is looked at, so a result that arrives together with the
    // host's end still counts.
    for (HostEvent& event : got.events) {
      switch (event.kind) {
        case HostEvent::Kind::Init:
          began_ = true;
          began_hook_();
          break;
        case HostEvent::Kind::Garbage:
          log_("the agent host printed a line that is not an event (skipped): " +
               text::lossy_utf8(event.garbage.substr(0, 200)));
          break;
        case HostEvent::Kind::Other:
          if (event.bytes > kMaxEventBytes) {
            log_("the agent host printed an event of " + bytes_text(event.bytes) + "; only its ends were read");
          }
          break;
        case HostEvent::Kind::Result:
          began_ = true;
          began_hook_();
          turn.kind = Turn::Kind::Result;
          turn.result_at = clock_.steady();
          // The host reports its session's running total.
          if (event.total_cost_usd) {
            // Totals of 0.10, 0.30 and 0.25 make turns costing 0.10, 0.20 and 0: a total that
            // falls never gives a negative cost.
            turn.cost_usd = std::max(0.0, *event.total_cost_usd - session_cost_);
            session_cost_ = std::max(session_cost_, *event.total_cost_usd);
          }
          turn.result = std::move(event);
          return turn;
      }
    }
    if (got.ended) {
      turn.why =
          began_ ? "the agent host ended in the middle of a turn" : "the agent host ended before its first turn began";
      return turn;
    }
    if (clock_.steady() >= deadline) {
      host_.kill();
      turn.why = "the agent host gave no result within " + std::to_string(policy_.turn_limit.count()) + " s";
      return turn;
    }
  }
}

void HostSupervisor::gone(const std::string& why) {
  const HostEnd ended = host_.end(milliseconds(2000));
  running_ = false;
  last_end_ = why + " (" + ended.how + ")" + ended.said;
  log_(last_end_);
}

// The restarts still inside the window pick the step: with waits of 1, 2 and 4 s and two earlier
// restarts, the delay is 4 s; with three, the size check returns before the index could run past
// the end. The new restart is added only after the delay is chosen.
std::optional<milliseconds> HostSupervisor::next_restart(std::vector<WallTime>& restarts) {
  const WallTime now = clock_.wall();
  std::erase_if(restarts, [&](WallTime t) { return now - t >= policy_.restart_window; });
  const std::size_t most = policy_.backoff.size();
  if (restarts.size() >= most) return std::nullopt;
  const milliseconds delay = policy_.backoff[restarts.size()];
  restarts.push_back(now);
  log_("starting the agent host again in " + seconds_text(delay) + " s (restart " + std::to_string(restarts.size()) +
       " of at most " + std::to_string(most) + " within " + std::to_string(policy_.restart_window.count() / 60) +
       " minutes)");
  return delay;
}

// One more than the back-off has steps: the first session and each restart ended.
std::string HostSupervisor::give_up_why() const {
  return "its agent host ended " + std::to_string(policy_.backoff.size() + 1) + " times within " +
         std::to_string(policy_.restart_window.count() / 60) + " minutes, the last time: " + last_end_;
}

HostEnd HostSupervisor::end(milliseconds grace) {
  running_ = false;
  return host_.end(grace);
}

}  // namespace pelk::live
