// What the bridge's threads share: the request to stop, the log, and the figures of the status
// file, each behind one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/status.h"

namespace pelk::bridge {

class RunState {
 public:
  RunState();
  ~RunState();
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  void request_stop();
  bool stopping() const;
  // Waits up to `pause`, less when a stop is requested. False once stopping.
  bool pause(std::chrono::milliseconds pause) const;
  // Readable once a stop is requested, for poll(2) beside other descriptors.
  int stop_fd() const { return stop_fd_; }

  // One line on standard error, "pelk bridge: <text>"; whole lines even from several threads.
  void log(std::string_view text) const;

  void update(const std::function<void(BridgeStatus&)>& change);
  BridgeStatus snapshot() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
  bool stopping_ = false;
  int stop_fd_ = -1;
  BridgeStatus status_;
};

// min(limit, first * 2^tries): how long to wait before try number `tries` + 1.
std::chrono::milliseconds backoff(unsigned tries, std::chrono::milliseconds first, std::chrono::milliseconds limit);

}  // namespace pelk::bridge
