// The bridge's figures against its floor, measured in one run on one nats-server on loopback:
// send-to-inbox latency (a message spooled on machine a until it is in the inbox on machine b,
// p50 and p99), the rate of 4 concurrent senders, and the bridges' peak memory. The floor is
// bridge_floor on the same server: publish, pull, acknowledge.
//
//   bridge_bench [rounds] [per sender]      (defaults: 200, 500)
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge_testing.h"
#include "read_file.h"
#include "watch.h"

namespace {

using namespace pelk;
using namespace pelk::bridge::testing;
using Clock = std::chrono::steady_clock;

// Waits for `count` messages to arrive in the watched inbox.
void await_arrivals(Watch& watch, std::size_t count) {
  std::size_t seen = 0;
  while (seen < count) {
    pollfd fd{watch.fd(), POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) throw std::runtime_error("no message arrived within 30 s");
    for (const WatchEvent& event : watch.drain()) {
      if (event.mask & IN_MOVED_TO) ++seen;
    }
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

// VmHWM of a process, in MB.
double peak_mb(std::int64_t pid) {
  std::istringstream status(testkit::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void row(const char* figure, double value, const char* unit, double floor, const char* goal_text, bool met) {
  std::printf("  %-34s %9.1f %-4s %9.1f %-4s %6.2fx  %-9s %s\n", figure, value, unit, floor, unit, floor > 0 ? value / floor : 0.0,
              goal_text, met ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int per_sender = argc > 2 ? std::atoi(argv[2]) : 500;
  testkit::ScratchDir dir("pelk_bridge_bench");
  NatsServer server(dir.path(), "server");

  process::Output floor_run = process::Command(BRIDGE_FLOOR_BINARY).args({server.url(), "1000"}).output();
  double floor_p50 = 0, floor_p99 = 0, floor_rate = 0;
  if (!floor_run.status.success() ||
      std::sscanf(floor_run.stdout_bytes.c_str(), "%lf %lf %lf", &floor_p50, &floor_p99, &floor_rate) != 3) {
    std::fprintf(stderr, "bridge_floor failed: %s\n", floor_run.stderr_bytes.c_str());
    return 1;
  }

  Machine a(dir.path(), "a"), b(dir.path(), "b");
  a.setup_perch("alice");
  b.setup_perch("bob");
  a.start_bridge({server.url()});
  b.start_bridge({server.url()});
  a.wait_connected();
  b.wait_connected();
  Watch watch;
  watch.add(b.root().top_perch("bob") / "inbox", IN_MOVED_TO);

  for (int i = 0; i < 20; ++i) a.spool("alice", "bob@b", "warm-up");
  await_arrivals(watch, 20);
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const auto begin = Clock::now();
    a.spool("alice", "bob@b", std::string(64, 'x'));
    await_arrivals(watch, 1);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }

  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int k = 0; k < 4; ++k) {
    senders.emplace_back([&a, k, per_sender] {
      for (int i = 0; i < per_sender; ++i) a.spool("alice", "bob@b", "s" + std::to_string(k) + " " + std::to_string(i));
    });
  }
  await_arrivals(watch, static_cast<std::size_t>(4 * per_sender));
  const double rate = 4 * per_sender / std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& sender : senders) sender.join();

  const double rss_a = peak_mb(a.status().status->pid), rss_b = peak_mb(b.status().status->pid);
  const double p50 = percentile(micros, 0.5), p99 = percentile(micros, 0.99);
  std::printf("pelk bridge against its floor (bridge_floor: publish, pull, ack on the same server)\n");
  std::printf("  %-34s %9s %-4s %9s %-4s %7s  %-9s %s\n", "figure", "value", "", "floor", "", "ratio", "goal", "met");
  row("send-to-inbox latency p50", p50, "us", floor_p50, "<= 1.5x", p50 <= 1.5 * floor_p50);
  row("send-to-inbox latency p99", p99, "us", floor_p99, "<= 1.5x", p99 <= 1.5 * floor_p99);
  std::printf("  %-34s %9.0f %-4s %9.0f %-4s %6.2fx  %-9s %s\n", "4 senders, messages per second", rate, "/s", floor_rate, "/s",
              rate / floor_rate, ">= 0.5x", rate >= 0.5 * floor_rate ? "ok" : "MISSED");
  std::printf("  %-34s %9.1f %-4s %9s %-4s %7s  %-9s %s\n", "peak memory, sending bridge", rss_a, "MB", "-", "", "-", "<= 16 MB",
              rss_a <= 16 ? "ok" : "MISSED");
  std::printf("  %-34s %9.1f %-4s %9s %-4s %7s  %-9s %s\n", "peak memory, receiving bridge", rss_b, "MB", "-", "", "-", "<= 16 MB",
              rss_b <= 16 ? "ok" : "MISSED");
  a.stop_bridge();
  b.stop_bridge();
  return 0;
}
