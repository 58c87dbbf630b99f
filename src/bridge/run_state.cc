#include "bridge/run_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

#include "store/error.h"

namespace pelk::bridge {

RunState::RunState() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (stop_fd_ < 0) throw pelk::failure(errno_text("eventfd", errno));
}

RunState::~RunState() { ::close(stop_fd_); }

void RunState::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

void RunState::fail(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
  }
  request_stop();
}

std::string RunState::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool RunState::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool RunState::pause(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock, pause, [this] { return stopping_; });
  return !stopping_;
}

void RunState::log(std::string_view text) const {
  std::string line = "pelk bridge: ";
  line += text;
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void RunState::update(const std::function<void(BridgeStatus&)>& change) {
  std::lock_guard lock(mutex_);
  change(status_);
}

BridgeStatus RunState::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::chrono::milliseconds backoff(unsigned tries, std::chrono::milliseconds first, std::chrono::milliseconds limit) {
  std::chrono::milliseconds wait = first;
  for (unsigned i = 0; i < tries && wait < limit; ++i) wait *= 2;
  return std::min(wait, limit);
}

}  // namespace pelk::bridge
