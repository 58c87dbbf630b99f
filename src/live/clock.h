// The runner's time, given to it rather than read, so that its tests can run a day of pulses,
// back-offs and spending windows in milliseconds: a test's clock stands still while the runner
// works and, when the runner waits and nothing comes, jumps to the end of the wait.
#pragma once

#include <chrono>
#include <functional>

#include "live/pulses.h"

namespace pelk::live {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  virtual ~Clock() = default;

  virtual WallTime wall() const = 0;
  virtual Steady::time_point steady() const = 0;

  // Waits at most `up_to` for what `watch` watches. watch(timeout) blocks on the runner's
  // descriptors for at most `timeout` and says whether something came. The system's clock hands
  // it all of `up_to`; a test's clock passes 0 and, when nothing came, moves on by `up_to`.
  virtual void wait(std::chrono::milliseconds up_to, const std::function<bool(std::chrono::milliseconds)>& watch) = 0;
};

// Wall and steady time as the system keeps them, and waits that block.
Clock& system_clock();

}  // namespace pelk::live
