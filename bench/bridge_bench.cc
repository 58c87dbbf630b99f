// The bridge's figures against its floor, measured in one run on one nats-server on loopback, two
// machines (state roots) with their bridges:
//   - send-to-inbox latency: from the moment a message for bob@b is spooled on machine a (renamed
//     into the outbox, by the call that `pelk send` makes: the time its file name carries) to the
//     moment it is renamed into bob's inbox on machine b (likewise), p50 and p99 over `rounds`
//     messages one after the other; then from the start of a `pelk send bob@b alice`, its process
//     included, over as many;
//   - the rate of 4 concurrent senders, each sending `per sender` messages, until the last message
//     is in the inbox; every message is counted once and in its sender's order. Once with senders
//     that spool in threads of this process, through the call that `pelk send` makes (the bridges'
//     rate), once with senders that run `pelk send` (what agents see; process creation is part of
//     it), beside the rate at which 4 threads can merely run /bin/true;
//   - each bridge's peak resident memory (VmHWM) after all of it.
// The floor is bridge_floor on the same server and stream settings: publish, pull, acknowledge,
// with the least file work of a message on each machine; the mean of a run before the bridges'
// figures and one after.
//
//   bridge_bench [--json] [rounds] [per sender]      (defaults: 1000, 500; the floor also makes 1000 round trips)
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <linux/magic.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bridge/bridge_testing.h"
#include "store/files.h"
#include "store/outbox.h"
#include "store/watch.h"

namespace {

using namespace pelk;
using namespace pelk::bridge::testing;
using SystemClock = std::chrono::system_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock::now().time_since_epoch()).count();
}

// Waits for `count` messages to arrive in the watched directory (an inbox, the outbox); the
// arrival time (ns since the epoch) of each, from its file name.
std::vector<std::int64_t> await_arrivals(Watch& watch, std::size_t count) {
  std::vector<std::int64_t> arrivals;
  while (arrivals.size() < count) {
    pollfd fd{watch.fd(), POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) throw std::runtime_error("no message arrived within 30 s");
    for (const WatchEvent& event : watch.drain()) {
      if (!(event.mask & IN_MOVED_TO)) continue;
      std::int64_t ns = 0;
      if (event.name.size() < 20 || std::from_chars(event.name.data(), event.name.data() + 20, ns).ec != std::errc()) {
        throw std::runtime_error("a message file without an arrival time: " + event.name);
      }
      arrivals.push_back(ns);
    }
  }
  return arrivals;
}

struct Rate {
  double per_second = 0;
  Tally figures;  // what arrived, against what was sent
};

// `senders` senders (Sender), tagged "<tag>0", "<tag>1"..., each sending `per_sender` messages
// to bob@b by `send`; the messages per second until the last one is in bob's inbox.
Rate senders_rate(const Machine& b, Watch& watch, int senders, int per_sender, const std::string& tag,
                  const Sender::Send& send) {
  const std::int64_t start = now_ns();
  std::vector<std::unique_ptr<Sender>> running;
  std::map<std::string, std::size_t> sent;
  for (int k = 0; k < senders; ++k) {
    const std::string sender = tag + std::to_string(k);
    sent[sender] = static_cast<std::size_t>(per_sender);
    running.push_back(std::make_unique<Sender>(sender, static_cast<std::size_t>(per_sender), send));
  }
  for (auto& sender : running) {
    if (std::string error = sender->finish(); !error.empty()) throw std::runtime_error(error);
  }
  const std::vector<std::int64_t> arrivals = await_arrivals(watch, sent.size() * static_cast<std::size_t>(per_sender));
  const double rate = static_cast<double>(arrivals.size()) /
                      (static_cast<double>(*std::max_element(arrivals.begin(), arrivals.end()) - start) / 1e9);
  return {rate, tally(b.read("bob"), sent)};
}

// How many processes per second `senders` threads can run, each /bin/true `per_sender` times:
// the ceiling of any sender that is a process.
double spawn_rate(int senders, int per_sender) {
  const std::int64_t start = now_ns();
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([per_sender] {
      for (int i = 0; i < per_sender; ++i) process::Command("/bin/true").output();
    });
  }
  for (std::thread& thread : threads) thread.join();
  return senders * per_sender / (static_cast<double>(now_ns() - start) / 1e9);
}

struct Floor {
  double p50 = 0, p99 = 0, rate = 0;
};

// One run of bridge_floor: 1000 round trips, its files in a new directory `dir`.
Floor run_floor(const std::string& url, const fs::path& dir) {
  process::Output run = process::Command(BRIDGE_FLOOR_BINARY).args({url, "1000", dir.string()}).output();
  Floor floor;
  if (!run.status.success() ||
      std::sscanf(run.stdout_bytes.c_str(), "%lf %lf %lf", &floor.p50, &floor.p99, &floor.rate) != 3) {
    throw std::runtime_error("bridge_floor failed: " + run.stderr_bytes);
  }
  return floor;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

// On tmpfs an fsync costs nothing, so that neither the bridge's syncs nor the floor's are timed.
bool on_tmpfs(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) throw std::runtime_error("cannot statfs " + dir.string());
  return st.f_type == TMPFS_MAGIC;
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
  const int rounds = args.size() > 0 ? std::atoi(args[0].data()) : 1000;
  const int per_sender = args.size() > 1 ? std::atoi(args[1].data()) : 500;
  constexpr int kSenders = 4;
  if (rounds < 1 || per_sender < 1) {
    std::fputs("usage: bridge_bench [--json] [rounds] [per sender]\n", stderr);
    return 2;
  }
  try {
    testkit::ScratchDir dir("pelk_bridge_bench");
    NatsServer server(dir.path(), "server");

    const Floor floor_before = run_floor(server.url(), dir.path() / "floor-before");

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
    Watch watch, outbox;
    watch.add(b.root().top_perch("bob") / "inbox", IN_MOVED_TO);
    outbox.add(a.root().outbox() / "new", IN_MOVED_TO);

    for (int i = 0; i < 20; ++i) a.send("alice", "bob@b", "warm-up");
    await_arrivals(watch, 20);
    outbox.drain();
    // From the spool on, the bridges' part, with the message spooled here by the call that pelk
    // send makes: no process of the bench's ends or is reaped meanwhile, as none does in the
    // floor's round trips.
    const Outbox outbox_a(a.root());
    const Address to = remote_address("bob@b", "target");
    auto spool = [&](const std::string& body) {
      outbox_a.spool(OutboundHeader{"alice", to, utc_now_rfc3339()}, body, false);
    };
    std::vector<double> micros, micros_from_start;
    for (int i = 0; i < rounds; ++i) {
      spool(std::string(64, 'x'));
      const std::int64_t spooled = await_arrivals(outbox, 1).front();
      const std::int64_t arrived = await_arrivals(watch, 1).front();
      micros.push_back(static_cast<double>(arrived - spooled) / 1000.0);
    }
    // From the start of a pelk send, its process included.
    for (int i = 0; i < rounds; ++i) {
      const std::int64_t started = now_ns();
      a.send("alice", "bob@b", std::string(64, 'x'));
      const std::int64_t arrived = await_arrivals(watch, 1).front();
      micros_from_start.push_back(static_cast<double>(arrived - started) / 1000.0);
    }
    b.read("bob");  // marked read, out of the count below

    // The senders spool through the store itself, as pelk send does, and then run pelk send.
    const Rate spooled = senders_rate(b, watch, kSenders, per_sender, "t", spool);
    const Rate processes = senders_rate(b, watch, kSenders, per_sender, "p",
                                        [&](const std::string& body) { a.send("alice", "bob@b", body); });
    const double spawn_ceiling = spawn_rate(kSenders, per_sender);
    // A run of the floor before the bridges' and one after, their mean: a slow spell of the
    // machine weighs on both sides.
    const Floor floor_after = run_floor(server.url(), dir.path() / "floor-after");
    const double floor_p50 = (floor_before.p50 + floor_after.p50) / 2,
                 floor_p99 = (floor_before.p99 + floor_after.p99) / 2,
                 floor_rate = (floor_before.rate + floor_after.rate) / 2;

    const long rss_a = peak_kib(a.status().status->pid), rss_b = peak_kib(b.status().status->pid);
    const double p50 = percentile(micros, 0.5), p99 = percentile(micros, 0.99);
    const double start_p50 = percentile(micros_from_start, 0.5), start_p99 = percentile(micros_from_start, 0.99);
    nlohmann::ordered_json out = {{"rounds", rounds},
                                  {"p50_us", p50},
                                  {"p99_us", p99},
                                  {"from_start_p50_us", start_p50},
                                  {"from_start_p99_us", start_p99},
                                  {"floor_p50_us", floor_p50},
                                  {"floor_p99_us", floor_p99},
                                  {"senders", kSenders},
                                  {"per_sender", per_sender},
                                  {"rate", spooled.per_second},
                                  {"floor_rate", floor_rate},
                                  {"pelk_send_rate", processes.per_second},
                                  {"true_rate", spawn_ceiling},
                                  {"lost", spooled.figures.missing + processes.figures.missing},
                                  {"duplicated", spooled.figures.duplicates + processes.figures.duplicates},
                                  {"out_of_order", spooled.figures.out_of_order + processes.figures.out_of_order},
                                  {"on_tmpfs", on_tmpfs(dir.path())},
                                  {"sending_bridge_peak_rss_kib", rss_a},
                                  {"receiving_bridge_peak_rss_kib", rss_b}};
    if (json) {
      std::printf("%s\n", out.dump().c_str());
    } else {
      std::printf("pelk bridge against its floor (bridge_floor: publish, pull, ack on the same server)\n");
      std::printf("  send-to-inbox latency p50  %8.0f us   floor %6.0f us   %.2fx (goal <= 1.3x)\n", p50, floor_p50,
                  p50 / floor_p50);
      std::printf("  send-to-inbox latency p99  %8.0f us   floor %6.0f us   %.2fx (goal <= 1.5x)\n", p99, floor_p99,
                  p99 / floor_p99);
      std::printf("  the same from the start of pelk send: p50 %.0f us, p99 %.0f us\n", start_p50, start_p99);
      std::printf("  %d senders spooling         %8.0f /s   floor %6.0f /s   %.2fx (goal >= 0.5x); %s\n", kSenders,
                  spooled.per_second, floor_rate, spooled.per_second / floor_rate, spooled.figures.describe().c_str());
      std::printf("  %d senders running pelk send %7.0f /s   (4 threads running /bin/true: %.0f /s); %s\n", kSenders,
                  processes.per_second, spawn_ceiling, processes.figures.describe().c_str());
      std::printf("  peak memory of a bridge    %8.1f MB (sending), %.1f MB (receiving) (goal <= 16 MB)\n",
                  static_cast<double>(rss_a) / 1024.0, static_cast<double>(rss_b) / 1024.0);
    }
    a.stop_bridge();
    b.stop_bridge();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
}
