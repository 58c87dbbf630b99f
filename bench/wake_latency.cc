// How fast a waiting poller hands out a message: a `pelk poll` waits at a perch in a scratch
// state root; each round runs `pelk send` with a small body, and the latency is the time from
// the moment the send process has been reaped to the moment the message's line is read on the
// poller's standard output.
//
//   wake_latency [rounds] [pelk]      (defaults: 200, the pelk built beside it)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the poller's output until `line` (with its line feed) has been seen.
class LineWaiter {
 public:
  explicit LineWaiter(int fd) : fd_(fd) {}
  bool wait_for(const std::string& line) {
    for (;;) {
      if (std::size_t at = text_.find(line); at != std::string::npos) {
        text_.erase(0, at + line.size());
        return true;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string text_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string pelk = argc > 2 ? argv[2] : PELK_BINARY;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: wake_latency [rounds] [pelk]\n");
    return 2;
  }
  char pattern[] = "/tmp/wake_latency.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path home = pattern;
  auto command = [&] {
    process::Command c(pelk);
    c.env("HOME", home.string()).env("QEV_HOME", (home / ".qev").string()).env_remove("PELK_SESSION_ID");
    return c;
  };

  int status = 0;
  {
    process::Child poller = command()
                                .args({"poll", "x", "--setup"})
                                .stdin_mode(process::Stdio::Null)
                                .stdout_mode(process::Stdio::Piped)
                                .stderr_mode(process::Stdio::Null)
                                .spawn();
    process::Fd out = *poller.take_stdout();
    for (int waited = 0; !fs::exists(home / ".qev/pelkery/x/ready") && waited < 5000; ++waited) ::usleep(1000);
    LineWaiter waiter(out.get());
    std::vector<double> latencies;
    // One message first, so that every measured one meets a poller that is set up and waiting.
    for (int i = -1; i < rounds; ++i) {
      std::string body = "wake-" + std::to_string(i) + "\n";
      process::Output sent = command().args({"send", "x", "s"}).input(body).output();
      Clock::time_point reaped = Clock::now();
      if (!sent.status.success()) {
        std::fprintf(stderr, "pelk send failed: %s\n", sent.stderr_bytes.c_str());
        status = 1;
        break;
      }
      if (!waiter.wait_for("\n" + body)) {
        std::fprintf(stderr, "the poller's output ended early\n");
        status = 1;
        break;
      }
      if (i >= 0) latencies.push_back(micros(Clock::now() - reaped));
    }
    poller.kill();
    poller.wait();
    if (status == 0) {
      std::sort(latencies.begin(), latencies.end());
      auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
      std::printf("wake latency over %d sends (send reaped -> line read), microseconds:\n", rounds);
      std::printf("  p50 %.1f   p99 %.1f   max %.1f\n", at(0.5), at(0.99), latencies.back());
    }
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
