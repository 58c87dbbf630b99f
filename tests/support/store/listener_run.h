// A listener of the store (a Poller or a Watcher) run on a thread of its own, writing into a pipe
// that the test reads, and ended through its interrupt descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "process/process.h"
#include "store/listener.h"
#include "store/perch.h"

namespace pelk::testing {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

template <typename Listener, typename Options, typename Outcome>
class ListenerRun {
 public:
  // The listener is made here, so its watches are in place when this returns. `options` get
  // the pipe as their output and an interrupt descriptor, unless they name a host_fd of their own.
  ListenerRun(const Store& store, const Perch& perch, Options options, bool output_closed = false, int pipe_size = 0,
              const ListenerStart& start = {})
      : options_(std::move(options)) {
    if (output_closed) out_.close_read();
    if (pipe_size > 0) {
      EXPECT_GT(::fcntl(out_.fds[1], F_SETPIPE_SZ, pipe_size), 0);
    }
    options_.out_fd = out_.fds[1];
    options_.ends.interrupt_fd = interrupt_.fds[0];
    listener_.emplace(store, perch, start);
    thread_ = std::thread([this] {
      try {
        outcome_ = listener_->run(options_);
      } catch (...) {
        error_ = std::current_exception();
      }
      listener_.reset();  // its locks go with it, as when a pelk process ends
    });
  }
  ~ListenerRun() {
    if (thread_.joinable()) {
      interrupt();
      thread_.join();
    }
  }

  // Output until `needle` shows up; gives up (and the test fails on the content) after 5 s.
  std::string read_until(std::string_view needle) {
    process::read_until(out_.fds[0], output_, needle, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return output_;
  }
  // Everything written until nothing more comes for `quiet_ms`.
  std::string read_until_quiet(int quiet_ms) {
    while (read_some(std::chrono::milliseconds(quiet_ms))) {
    }
    return output_;
  }
  // What has been written so far, without waiting.
  std::string output_now() {
    while (read_some(std::chrono::milliseconds(0))) {
    }
    return output_;
  }
  void interrupt() { EXPECT_EQ(::write(interrupt_.fds[1], "x", 1), 1); }
  // Waits for the listener to end by itself (or after interrupt()); rethrows what it threw.
  Outcome finish() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    return *outcome_;
  }

 private:
  // Whether something came within `wait`.
  bool read_some(std::chrono::milliseconds wait) {
    return process::read_some(out_.fds[0], output_, std::chrono::steady_clock::now() + wait) == process::ReadEnd::Done;
  }

  Pipe out_, interrupt_;
  Options options_;
  std::optional<Listener> listener_;
  std::optional<Outcome> outcome_;
  std::exception_ptr error_;
  std::string output_;
  std::thread thread_;
};

}  // namespace pelk::testing
