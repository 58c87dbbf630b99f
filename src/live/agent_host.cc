/*
 * Runs the agent host as a child session: start() launches it, send() and read() pass turns and
 * events, and end() closes it and returns its exit status with the tail of its error file. Before
 * start() and after end() there is no session; send() then returns false and read() reports an
 * end.
 */
#include "live/agent_host.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/error.h"
#include "text/utf8.h"

namespace pelk::live {

ProcessHost::ProcessHost(HostLaunch launch, posix::UniqueFd errors)
    : launch_(std::move(launch)), errors_(std::move(errors)) {
  // Taken from the member, since the parameter has been moved from; errors_ keeps ownership.
  launch_.stderr_fd = errors_.get();
}

void ProcessHost::start() {
  struct stat st;
  // Marks where this run's errors begin, so errors_told() leaves out what was in the file before.
  errors_from_ = errors_ && ::fstat(errors_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  session_.reset();
  session_.emplace(launch_);
}

std::optional<std::int64_t> ProcessHost::pid() const {
  if (!session_) return std::nullopt;
  return session_->pid();
}

int ProcessHost::end_fd() const { return session_ ? session_->end_fd() : -1; }

bool ProcessHost::send(std::string_view text, Clock::Steady::time_point deadline) {
  return session_ && session_->send(user_turn_line(text), deadline);
}

HostRead ProcessHost::read(std::chrono::milliseconds timeout, int interrupt_fd) {
  HostRead got;
  if (!session_) {
    got.ended = true;
    return got;
  }
  pollfd fds[2] = {{session_->output_fd(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
  // A negative timeout would make poll wait without limit, hence the floor of 0.
  const int n = ::poll(fds, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
  if (n < 0 && errno != EINTR) throw failure(errno_text("cannot wait for the agent host", errno));
  if (n <= 0) return got;
  // The interrupt wins; output that is ready too stays unread for the next call.
  if (fds[1].revents != 0) {
    got.interrupted = true;
    return got;
  }
  if (fds[0].revents != 0) {
    HostOutput output = session_->read();
    got.events = std::move(output.events);
    got.ended = output.ended;
  }
  return got;
}

HostEnd ProcessHost::end(std::chrono::milliseconds grace) {
  if (!session_) return {"not running", ""};
  const process::ExitStatus status = session_->end(grace);
  HostEnd ended{status.describe(), errors_told()};
  session_.reset();
  return ended;
}

void ProcessHost::kill() {
  if (session_) session_->kill();
}

std::string ProcessHost::errors_told() const {
  struct stat st;
  if (!errors_ || ::fstat(errors_.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= errors_from_) return "";
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // At most the last 600 bytes: with errors_from_ 1000 and size 2000, reading starts at 1400.
  const std::size_t from = std::max(errors_from_, size > 600 ? size - 600 : 0);
  std::string text(size - from, '\0');
  const ssize_t n = ::pread(errors_.get(), text.data(), text.size(), static_cast<off_t>(from));
  if (n <= 0) return "";
  text.resize(static_cast<std::size_t>(n));
  // Starting at a byte count may split a character, so the text is not assumed to be valid UTF-8.
  std::string told = text::lossy_utf8(text);
  while (!told.empty() && (told.back() == '\n' || told.back() == ' ')) told.pop_back();
  std::replace(told.begin(), told.end(), '\n', '|');
  return "; it said: " + told;
}

}  // namespace pelk::live
