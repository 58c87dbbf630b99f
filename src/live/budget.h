// `pelk live budget`: new limits for a running Psyche. They are written to its live/limits.json
// and its runner is told with a signal; it reads them at once (also in the middle of a turn or
// while a limit holds it) and shows them in its state.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>

#include "live/limits.h"
#include "store/perch.h"

namespace pelk::live {

// What the runner takes as "read your limits again"; the other signals it listens for end it.
inline constexpr int kLimitsSignal = SIGUSR1;

// Writes `limits` for the runner `runner_pid` of `psyche`, signals it and waits until its state
// shows them, or `timeout` passes (false). Throws pelk::Error when they cannot be written or the
// runner cannot be signalled.
bool change_limits(const Perch& psyche, std::int64_t runner_pid, const Limits& limits,
                   std::chrono::milliseconds timeout);

}  // namespace pelk::live
