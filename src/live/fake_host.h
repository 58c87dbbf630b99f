// For the runner's unit tests: a clock that stands still while the runner works and jumps ahead
// when it waits, and an agent host that answers each turn at once (or late, or never, or by
// ending) as the test says, all in the test's own process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "live/agent_host.h"
#include "live/clock.h"
#include "posix/unique_fd.h"

namespace pelk::live::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start);

  WallTime wall() const override { return wall_; }
  Steady::time_point steady() const override { return steady_; }
  // Looks once; when nothing came, moves on by `up_to`, but stops at the next moment something
  // was asked for (at(), wake_at()). Throws std::logic_error when the runner waits for nothing,
  // again and again, at one moment: it would spin.
  void wait(std::chrono::milliseconds up_to, const std::function<bool(std::chrono::milliseconds)>& watch) override;

  // Runs `action` once the clock has reached `when` (the runner's wait ends there).
  void at(WallTime when, std::function<void()> action);
  // A wait ends at `when`, for a fake host's late answer.
  void wake_at(Steady::time_point when);

  // The runner's interrupt descriptor, and what it says when it becomes readable: an end, or a
  // request to read the limits again (limits_changed()).
  int interrupt_fd() const { return interrupt_.get(); }
  void interrupt_at(WallTime when) {
    at(when, [this] { interrupt(false); });
  }
  void interrupt(bool limits);
  // For RunnerSettings::limits_changed.
  bool limits_changed();

  // The time since the clock was made.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_ - start_);
  }

 private:
  void advance(std::chrono::milliseconds by);

  WallTime start_, wall_;
  Steady::time_point steady_;
  std::multimap<WallTime, std::function<void()>> actions_;
  std::vector<Steady::time_point> wakes_;
  posix::UniqueFd interrupt_;
  bool limits_asked_ = false;
  int idle_waits_ = 0;
};

// How the fake host answers one turn.
struct FakeAnswer {
  std::string text{};  // the result's text
  double cost_usd = 0;
  std::optional<std::uint64_t> context_tokens{};
  bool error = false;  // the model service failed the turn
  enum class End { Result, Ends, Hangs } end = End::Result;
  std::chrono::milliseconds takes{0};  // the answer comes this late
  std::function<void()> meanwhile{};   // done while the turn is under way
};

struct FakeTurn {
  std::string text;
  int session = 0;
  std::chrono::milliseconds at{0};  // since the clock was made
};

// What every session of a fake host shares: how it answers, what it was given.
struct FakeScript {
  // The answer to `text`, the `turn`th of its session (from 1).
  std::function<FakeAnswer(const std::string& text, int turn)> answer = [](const std::string&, int) {
    return FakeAnswer{};
  };
  // Called at each start; throws pelk::Error for a host that cannot start.
  std::function<void(int session)> on_start = [](int) {};
  std::vector<FakeTurn> turns;
  int starts = 0;
  int ends_asked = 0;  // sessions the runner ended on purpose
};

class FakeHost final : public AgentHost {
 public:
  FakeHost(FakeClock& clock, FakeScript& script) : clock_(clock), script_(script) {}

  void start() override;
  std::optional<std::int64_t> pid() const override;
  int end_fd() const override { return -1; }
  bool send(std::string_view text, Clock::Steady::time_point deadline) override;
  HostRead read(std::chrono::milliseconds timeout, int interrupt_fd) override;
  HostEnd end(std::chrono::milliseconds grace) override;
  void kill() override { running_ = false; }

 private:
  FakeClock& clock_;
  FakeScript& script_;
  bool running_ = false;
  int session_ = 0;
  int turn_ = 0;
  double total_ = 0;
  std::optional<FakeAnswer> pending_;
  Clock::Steady::time_point due_;
};

}  // namespace pelk::live::testing
