/*
 * Hands new limits to a running runner and waits for proof that it took them: the limits file is
 * written, the runner signalled, and its saved state reread after each change in its directory
 * until the limits there equal the new ones or time runs out.
 */
#include "live/budget.h"

#include <poll.h>

#include <cerrno>

#include "live/psyche.h"
#include "live/status.h"
#include "store/error.h"
#include "store/watch.h"

namespace pelk::live {

bool change_limits(const Perch& psyche, std::int64_t runner_pid, const Limits& limits,
                   std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const LiveFiles files = live_files(psyche.paths);
  const StateRoot& root = psyche.paths.root;
  root.write_file_atomic(files.limits(), dump_limits(limits) + "\n");
  // The runner saves its state by renaming a new one into place.
  Watch watch;
  // Watching starts before the signal, so a state saved in quick answer to it cannot slip by
  // between the read and the poll.
  watch.add(files.dir, IN_MOVED_TO);
  if (::kill(static_cast<pid_t>(runner_pid), kLimitsSignal) != 0) {
    throw failure(
        errno_text("cannot tell the runner (pid " + std::to_string(runner_pid) + ") of the new limits", errno));
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    try {
      std::optional<RunnerState> state = read_runner_state(psyche);
      if (state && state->limits == limits) return true;
    } catch (const Error&) {
      // Not a state a runner writes: wait for the next.
    }
    // Checked after the read, so even a timeout of 0 gets one look at the state. Less than a whole
    // millisecond left rounds down to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{watch.fd(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      throw failure(errno_text("cannot wait for the runner's state", errno));
    }
    watch.drain();
  }
}

}  // namespace pelk::live
