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
  // Stops the bridge because of `why`, which it then exits 1 for; the first reason is kept.
  void fail(const std::string& why);
  std::string failure() const;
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
  std::string failure_;
  int stop_fd_ = -1;
  BridgeStatus status_;
};

// Asks `state` to stop when it goes, so that the threads joined after it end: declared after them,
// it goes first, also when an exception leaves the scope.
class StopOnExit {
 public:
  explicit StopOnExit(RunState& state) : state_(state) {}
  ~StopOnExit() { state_.request_stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  RunState& state_;
};

// min(limit, first * 2^tries): how long to wait before try number `tries` + 1.
std::chrono::milliseconds backoff(unsigned tries, std::chrono::milliseconds first, std::chrono::milliseconds limit);

}  // namespace pelk::bridge
