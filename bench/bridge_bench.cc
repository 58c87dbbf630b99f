// The bridge's figures against its floor, measured in one run on one nats-server on loopback, two
// machines (state roots) with their bridges:
//   - send-to-inbox latency: from the moment a `pelk send bob@b alice` on machine a has been
//     reaped to the moment the message is renamed into bob's inbox on machine b (the arrival time
//     that its file name carries), p50 and p99 over `rounds` sends one after the other;
//   - the rate of 4 concurrent senders, each running `pelk send` `per sender` times, until the
//     last message is in the inbox; every message is counted once and in its sender's order;
//   - each bridge's peak resident memory (VmHWM) after all of it.
// The floor is bridge_floor on the same server and stream settings: publish, pull, acknowledge.
//
//   bridge_bench [--json] [rounds] [per sender]      (defaults: 200, 500)
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <map>
#include <memory>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bridge_testing.h"
#include "watch.h"

namespace {

using namespace pelk;
using namespace pelk::bridge::testing;
using SystemClock = std::chrono::system_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock::now().time_since_epoch()).count();
}

// Waits for `count` messages to arrive in the watched inbox; the arrival time (ns since the
// epoch) of each, from its file name.
std::vector<std::int64_t> await_arrivals(Watch& watch, std::size_t count) {
  std::vector<std::int64_t> arrivals;
  while (arrivals.size() < count) {
    pollfd fd{watch.fd(), POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) throw std::runtime_error("no message arrived within 30 s");
    for (const WatchEvent& event : watch.drain()) {
      if (!(event.mask & IN_MOVED_TO)) continue;
      std::int64_t ns = 0;
      if (event.name.size() < 20 || std::from_chars(event.name.data(), event.name.data() + 20, ns).ec != std::errc()) {
        throw std::runtime_error("a file in the inbox without an arrival time: " + event.name);
      }
      arrivals.push_back(ns);
    }
  }
  return arrivals;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

// VmHWM of a running bridge, in KiB.
long peak_kib(std::int64_t pid) {
  const long kib = bench::peak_rss_kib(static_cast<pid_t>(pid));
  if (kib < 0) throw std::runtime_error("no VmHWM for pid " + std::to_string(pid));
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool json = !args.empty() && args.front() == "--json";
  if (json) args.erase(args.begin());
  const int rounds = args.size() > 0 ? std::atoi(args[0].data()) : 200;
  const int per_sender = args.size() > 1 ? std::atoi(args[1].data()) : 500;
  constexpr int kSenders = 4;
  if (rounds < 1 || per_sender < 1) {
    std::fputs("usage: bridge_bench [--json] [rounds] [per sender]\n", stderr);
    return 2;
  }
  try {
    testkit::ScratchDir dir("pelk_bridge_bench");
    NatsServer server(dir.path(), "server");

    process::Output floor_run = process::Command(BRIDGE_FLOOR_BINARY).args({server.url(), "1000"}).output();
    double floor_p50 = 0, floor_p99 = 0, floor_rate = 0;
    if (!floor_run.status.success() ||
        std::sscanf(floor_run.stdout_bytes.c_str(), "%lf %lf %lf", &floor_p50, &floor_p99, &floor_rate) != 3) {
      throw std::runtime_error("bridge_floor failed: " + floor_run.stderr_bytes);
    }

    Machine a(dir.path(), "a"), b(dir.path(), "b");
    a.setup_perch("alice");
    b.setup_perch("bob");
    a.start_bridge({server.url()});
    b.start_bridge({server.url()});
    a.wait_connected();
    b.wait_connected();
    for (const Machine* m : {&a, &b}) {
      const pelk::bridge::StatusRead read = m->status();
      if (!read.status || !read.status->connected) throw std::runtime_error("a bridge did not connect:\n" + m->log());
    }
    Watch watch;
    watch.add(b.root().top_perch("bob") / "inbox", IN_MOVED_TO);

    for (int i = 0; i < 20; ++i) a.send("alice", "bob@b", "warm-up");
    await_arrivals(watch, 20);
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
      a.send("alice", "bob@b", std::string(64, 'x'));
      const std::int64_t sent = now_ns();
      const std::int64_t arrived = await_arrivals(watch, 1).front();
      micros.push_back(static_cast<double>(arrived - sent) / 1000.0);
    }
    b.read("bob");  // marked read, out of the count below

    const std::int64_t start = now_ns();
    {
      std::vector<std::unique_ptr<Sender>> senders;
      for (int k = 0; k < kSenders; ++k) {
        senders.push_back(std::make_unique<Sender>(a, "alice", "bob@b", "s" + std::to_string(k), per_sender));
      }
      const std::vector<std::int64_t> arrivals = await_arrivals(watch, static_cast<std::size_t>(kSenders * per_sender));
      for (auto& sender : senders) {
        if (std::string error = sender->finish(); !error.empty()) throw std::runtime_error(error);
      }
      const double rate = kSenders * per_sender / (static_cast<double>(*std::max_element(arrivals.begin(), arrivals.end()) - start) / 1e9);
      std::map<std::string, std::size_t> sent;
      for (int k = 0; k < kSenders; ++k) sent["s" + std::to_string(k)] = static_cast<std::size_t>(per_sender);
      const Tally figures = tally(b.read("bob"), sent);

      const long rss_a = peak_kib(a.status().status->pid), rss_b = peak_kib(b.status().status->pid);
      const double p50 = percentile(micros, 0.5), p99 = percentile(micros, 0.99);
      nlohmann::ordered_json out = {{"rounds", rounds},         {"p50_us", p50},
                                    {"p99_us", p99},            {"floor_p50_us", floor_p50},
                                    {"floor_p99_us", floor_p99}, {"senders", kSenders},
                                    {"per_sender", per_sender}, {"rate", rate},
                                    {"floor_rate", floor_rate}, {"lost", figures.missing},
                                    {"duplicated", figures.duplicates}, {"out_of_order", figures.out_of_order},
                                    {"sending_bridge_peak_rss_kib", rss_a}, {"receiving_bridge_peak_rss_kib", rss_b}};
      if (json) {
        std::printf("%s\n", out.dump().c_str());
      } else {
        std::printf("pelk bridge against its floor (bridge_floor: publish, pull, ack on the same server)\n");
        std::printf("  send-to-inbox latency p50  %8.0f us   floor %6.0f us   %.2fx (goal <= 1.5x)\n", p50, floor_p50, p50 / floor_p50);
        std::printf("  send-to-inbox latency p99  %8.0f us   floor %6.0f us   %.2fx (goal <= 1.5x)\n", p99, floor_p99, p99 / floor_p99);
        std::printf("  %d senders                  %8.0f /s   floor %6.0f /s   %.2fx (goal >= 0.5x); %s\n", kSenders, rate,
                    floor_rate, rate / floor_rate, figures.describe().c_str());
        std::printf("  peak memory of a bridge    %8.1f MB (sending), %.1f MB (receiving) (goal <= 16 MB)\n", static_cast<double>(rss_a) / 1024.0,
                    static_cast<double>(rss_b) / 1024.0);
      }
    }
    a.stop_bridge();
    b.stop_bridge();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
}
