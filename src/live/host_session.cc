/*
 * Runs the agent host as a child process and talks with it over two non-blocking pipes. A caller
 * sends turns, reads events when the output descriptor is readable, and finishes with end(), which
 * closes the input first and signals the process group only if that is not enough. `status_` is
 * set once end() has reaped the child; from then on kill() and the destructor leave its process id
 * alone.
 */
#include "live/host_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "live/host_command.h"
#include "store/error.h"
#include "store/host.h"

namespace pelk::live {

namespace {

using Clock = std::chrono::steady_clock;

process::Child spawn(const HostLaunch& launch) {
  process::Command command(launch.program);
  command.args(launch.arguments)
      .env_clear()
      .current_dir(launch.working_dir.string())
      .process_group(0)
      .close_other_fds();
  for (const std::string& entry : launch.environment) {
    // Split at the first '=', so that A=b=c gives A the value b=c; an entry with no '=' or no name
    // is skipped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    command.env(entry.substr(0, eq), entry.substr(eq + 1));
  }
  command.stdin_mode(process::Stdio::Piped).stdout_mode(process::Stdio::Piped);
  command.stderr_mode(launch.stderr_fd >= 0 ? process::Stdio::fd(launch.stderr_fd) : process::Stdio::Null);
  try {
    return command.spawn();
  } catch (const process::SpawnError& e) {
    if (e.error_number() == ENOENT || e.error_number() == EACCES) {
      throw failure("cannot start the agent host '" + launch.program + "': " + e.what() + "; " +
                    std::string(kInstallHint));
    }
    throw failure("cannot start the agent host '" + launch.program + "': " + e.what());
  }
}

}  // namespace

// `end_` is opened from the child's id, so `child_` must stay declared before it in the class.
HostSession::HostSession(const HostLaunch& launch) : child_(spawn(launch)), end_(process_end_fd(child_.id())) {
  in_ = std::move(*child_.take_stdin());
  out_ = std::move(*child_.take_stdout());
  // Writes wait in poll, never in write: a host that stops reading cannot hold the runner.
  ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK);
}

HostSession::~HostSession() {
  // Without a stored status the child may still run or be unreaped: it is killed and waited for,
  // and a failure to do so must not leave the destructor.
  if (status_) return;
  try {
    kill();
    child_.wait();
  } catch (const process::SpawnError&) {
  }
}

// The deadline is looked at only when the pipe is full, so text that fits goes out even after it.
// False can come after part of the text was written, which leaves the host with an incomplete
// line.
bool HostSession::send(std::string_view text, Clock::time_point deadline) {
  if (!in_) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(in_.get(), text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;  // EPIPE: it no longer reads
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{in_.get(), POLLOUT, 0};
    // Waits at most a second at a time, then tries the write again and looks at the deadline anew.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Drains the pipe until it would block, so one call can give many events or none. End of file and
// read errors other than EINTR and EAGAIN both count as the end, and a last line without its
// newline is still turned into an event.
HostOutput HostSession::read() {
  HostOutput output;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      output.ended = true;
      if (std::optional<LineReader::Line> last = lines_.finish()) {
        output.events.push_back(last->oversized ? parse_oversized_event(last->text, last->tail, last->bytes)
                                                : parse_host_event(last->text));
      }
      break;
    }
    for (LineReader::Line& line : lines_.feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      if (line.text.empty() && !line.oversized) continue;
      output.events.push_back(line.oversized ? parse_oversized_event(line.text, line.tail, line.bytes)
                                             : parse_host_event(line.text));
    }
  }
  return output;
}

std::optional<process::ExitStatus> HostSession::wait_for(std::chrono::milliseconds time) {
  const Clock::time_point until = Clock::now() + time;
  for (;;) {
    // Asked before the time is checked, so even a wait of zero notices a child that has already
    // ended.
    if (std::optional<process::ExitStatus> status = child_.try_wait()) return status;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

process::ExitStatus HostSession::end(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  in_.reset();
  std::optional<process::ExitStatus> status = wait_for(grace);
  if (!status) {
    child_.kill_group(SIGTERM);
    status = wait_for(std::chrono::seconds(3));
  }
  if (!status) {
    child_.kill_group(SIGKILL);
    status = child_.wait();
  }
  status_ = status;
  // Output not read by now is lost, so a caller who wants the last events calls read() before
  // end().
  out_.reset();
  return *status_;
}

void HostSession::kill() {
  // Only signals; the child is reaped by end() or the destructor.
  if (!status_) child_.kill_group(SIGKILL);
}

}  // namespace pelk::live
