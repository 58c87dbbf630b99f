// Support for the end-to-end tests of messaging: pollers run beside the test with their output
// collected, concurrent senders, and poll's text output split back into messages.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelk_process/pelk_testing.h"
#include "process/process.h"
#include "testkit/eventually.h"
#include "testkit/tree.h"

namespace pelk::messaging_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every pelk start costs about 0.2 s under AddressSanitizer, so the sanitizer build runs the
// same races with fewer messages.
#ifdef __SANITIZE_ADDRESS__
constexpr int kSendsPerSender = 25;
#else
constexpr int kSendsPerSender = 250;
#endif

using testing::PelkHome;
using testing::start_poller;
using testing::StartedPoller;
using testkit::entry_names;
using testkit::eventually;

// The whole messages of poll's output whose bodies are single lines, as "<from>:<body>"; a
// message still being written at the end is left out.
inline std::vector<std::string> messages_in(const std::string& output) {
  std::vector<std::string> messages;
  std::size_t at = 0;
  const std::string head = "__REPLY_TO__:";
  while (at < output.size()) {
    if (output.compare(at, head.size(), head) != 0 && output.size() - at >= head.size()) {
      ADD_FAILURE() << "unexpected poll output at " << at << ": " << output.substr(at, 200);
      break;
    }
    std::size_t from_end = output.find('\n', at);
    std::size_t body_end = from_end == std::string::npos ? from_end : output.find('\n', from_end + 1);
    if (body_end == std::string::npos) break;
    messages.push_back(output.substr(at + head.size(), from_end - at - head.size()) + ":" +
                       output.substr(from_end + 1, body_end - from_end - 1));
    at = body_end + 1;
  }
  return messages;
}

// Collects a running child's output stream on a thread of its own, after what was read of it before.
class OutputCollector {
 public:
  explicit OutputCollector(process::Fd fd, std::string read_before = "")
      : text_(std::move(read_before)), thread_([this, fd = std::move(fd)] { collect(fd.get()); }) {}
  ~OutputCollector() { thread_.join(); }

  // Waits until `done(output)` holds or the output ends; gives up after `limit`.
  template <typename Done>
  bool wait_for(Done done, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(text_) || ended_; }) && done(text_);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  void collect(int fd) {
    process::read_chunks(fd, [this](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(chunk);
      changed_.notify_all();
    });
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// A poller beside the test, its output collected; killed if the test leaves it running.
class Poller {
 public:
  Poller(const PelkHome& home, std::vector<std::string> args)
      : child_(home.pelk(args)
                   .stdin_mode(process::Stdio::Null)
                   .stdout_mode(process::Stdio::Piped)
                   .stderr_mode(process::Stdio::Piped)
                   .spawn()),
        output_(*child_.take_stdout()),
        errors_(*child_.take_stderr()) {}
  // One that start_poller has seen watching.
  explicit Poller(StartedPoller started)
      : child_(std::move(started.child)),
        output_(*child_.take_stdout()),
        errors_(std::move(started.errors), std::move(started.errors_read)) {}
  ~Poller() {
    if (!status_) {
      child_.kill();
      child_.wait();
    }
  }
  OutputCollector& output() { return output_; }
  OutputCollector& errors() { return errors_; }
  process::Child& child() { return child_; }
  // The exit status, waiting at most `limit`; std::nullopt when it still runs then.
  std::optional<process::ExitStatus> wait(std::chrono::seconds limit = 20s) {
    eventually([this] { return (status_ = child_.try_wait()).has_value(); }, limit);
    return status_;
  }
  void terminate() { ::kill(child_.id(), SIGTERM); }

 private:
  process::Child child_;
  OutputCollector output_;
  OutputCollector errors_;
  std::optional<process::ExitStatus> status_;
};

// Runs `senders` threads, each sending `count` messages "s<k>:<i>" from perch id "s<k>".
inline std::multiset<std::string> send_concurrently(const PelkHome& home, const std::string& target, int senders,
                                                    int count) {
  std::multiset<std::string> sent;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&, k] {
      std::string from = "s";  // not "s" + ...: g++ 12's -Wrestrict false positive at -O3
      from += std::to_string(k);
      for (int i = 0; i < count; ++i) {
        std::string body = std::to_string(i);
        process::Output out = home.run({"send", target, from}, body + "\n");
        EXPECT_EQ(out.status.code(), 0) << out.stderr_bytes;
        std::lock_guard<std::mutex> lock(mutex);
        sent.insert(from + ":" + body);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return sent;
}

inline std::multiset<std::string> as_set(const std::vector<std::string>& messages) {
  return std::multiset<std::string>(messages.begin(), messages.end());
}

}  // namespace pelk::messaging_testing
