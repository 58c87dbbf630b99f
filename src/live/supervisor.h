// The agent host's sessions as the runner keeps them: one at a time through an AgentHost, each
// turn read until its result or a time limit, and the cost it added; a session that ended is
// started again after a back-off, at most as often as the back-off has steps within a window,
// then given up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/agent_host.h"
#include "live/clock.h"

namespace pelk::live {

struct SupervisorPolicy {
  // A turn without a result this long means a host that hangs: it is killed.
  std::chrono::seconds turn_limit{std::chrono::minutes(10)};
  // The waits before the host is started again, one per restart within the window.
  std::vector<std::chrono::milliseconds> backoff = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(4)};
  std::chrono::seconds restart_window{std::chrono::minutes(10)};
};

struct Turn {
  enum class Kind { Result, Crashed, Interrupted } kind = Kind::Crashed;
  HostEvent result;
  std::string why;  // Crashed: what happened
  Clock::Steady::time_point written, result_at;
  double cost_usd = 0;  // what the turn added to its session's running total
};

// What the runner does while a turn runs.
struct TurnWatch {
  int interrupt_fd = -1;
  // Called when interrupt_fd is readable: whether the turn (and the runner) ends; false when the
  // interrupt was a request that has been dealt with.
  std::function<bool()> ends = [] { return true; };
  // Called once the turn is handed over.
  std::function<void()> written = [] {};
  // The runner's timers, called between two looks at the host; returns how long until they are
  // due again.
  std::function<std::chrono::milliseconds()> between = [] { return std::chrono::milliseconds::max(); };
};

class HostSupervisor {
 public:
  // `log` takes the runner's log lines; `began` is called at the first event of every session.
  HostSupervisor(AgentHost& host, Clock& clock, SupervisorPolicy policy, std::function<void(std::string_view)> log,
                 std::function<void()> began);

  bool running() const { return running_; }
  // Sessions started by this runner so far.
  int sessions() const { return sessions_; }
  std::optional<std::int64_t> pid() const { return running_ ? host_.pid() : std::nullopt; }
  int end_fd() const { return running_ ? host_.end_fd() : -1; }

  // Starts the next session. Throws pelk::Error as AgentHost::start does; the failure is kept
  // as last_end() then.
  void start();

  // Hands `text` over as one user turn and reads the host until the turn's result.
  Turn run_turn(const std::string& text, const TurnWatch& watch);

  // The session ended, or must: it is reaped, and `why`, with how it ended and what it said, is
  // logged and kept as last_end().
  void gone(const std::string& why);
  const std::string& last_end() const { return last_end_; }

  // Before a start after an end: the wait, or std::nullopt when the host has ended more often
  // within the window than the back-off has steps. `restarts` holds when the earlier restarts
  // were (the runner keeps them in its state); this one is added.
  std::optional<std::chrono::milliseconds> next_restart(std::vector<WallTime>& restarts);
  std::string give_up_why() const;

  // Ends the session on purpose: the runner ends, or the session's context has grown too large.
  HostEnd end(std::chrono::milliseconds grace);

 private:
  AgentHost& host_;
  Clock& clock_;
  SupervisorPolicy policy_;
  std::function<void(std::string_view)> log_;
  std::function<void()> began_hook_;
  bool running_ = false;
  bool began_ = false;  // the session has shown a turn
  int sessions_ = 0;
  double session_cost_ = 0;
  std::string last_end_;
};

}  // namespace pelk::live
