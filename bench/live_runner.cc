// The cost of live mode's runner itself, the model left out: `pelk live run` with the stand-in
// host (tests/stand_in_host) as its agent host, which answers every turn at once with a [REPLY].
// Messages go to the Psyche's perch one at a time, each sent once the reply to the one before has
// arrived. For every turn the runner logs the time from the hand-out (the claim in its inbox) to
// the user turn written to the host, and from the host's result event to the last delivery; the
// figures are their p50 and p99 over the turns, and the runner's peak memory (VmHWM) after them.
//
// And what a turn costs over a long life: the stand-in reports a context of 20,000 + 2,000 x (the
// turns of its session) tokens and a cost in proportion; the runner logs each turn's cost (its
// sessions' first turns and the pulses before a new session included). Over the first 200 turns,
// the mean of turns 151-200 against that of turns 1-50, with the default context bound and
// without one (live.json's context_bound_tokens 0). The limits are off in both.
//
//   live_runner [--json] [messages] [pelk] [stand-in host]   (defaults: 200, those built beside it)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "process/process.h"
#include "support/scratch_home.h"
#include "testkit/eventually.h"
#include "testkit/read_file.h"
#include "testkit/tree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often a wait looks: the waits are part of each round.
constexpr auto kLook = 200us;

constexpr int kCostTurns = 200;

struct Figures {
  std::vector<double> handout_ms, delivery_ms;
  std::vector<double> turn_usd;  // every turn's cost, in order
  long peak_rss_kib = -1;
};

// `settings`: the state root's live.json.
Figures measure(int messages, const std::string& pelk, const std::string& host, const std::string& settings) {
  pelk::testing::ScratchHome home("pelk_live_bench", pelk);
  const fs::path script = home.beside("script.json");
  std::ofstream(script) << R"({"context": {"base": 20000, "per_turn": 2000, "usd_per_token": 0.000003},)"
                        << R"("turns": [{"match": "| from: writer |", "reply": "[REPLY]\nok\n[/REPLY]"}]})";
  fs::create_directories(home.root());
  std::ofstream(home.root() / "live.json") << settings;
  for (const char* id : {"bench", "writer"}) {
    process::Output out = home.run({"setup", id});
    if (!out.status.success()) throw std::runtime_error("pelk setup " + std::string(id) + ": " + out.stderr_bytes);
  }
  const fs::path output = home.beside("runner.err");
  process::Child runner = home.pelk({"live", "run", "bench", "--period", "3600"})
                              .env("PELK_AGENT_HOST", host)
                              .env("STAND_IN_HOST_SCRIPT", script.string())
                              .env_remove("STAND_IN_HOST_LOG")
                              .stdin_mode(process::Stdio::Null)
                              .stdout_mode(process::Stdio::Null)
                              .stderr_mode(process::Stdio::file(output.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600))
                              .spawn();
  auto stop = [&] {
    home.run({"stop", "bench-psyche"});
    if (!testkit::eventually([&] { return runner.try_wait().has_value(); }, 10s, kLook)) {
      runner.kill();
      runner.wait();
    }
  };
  if (!testkit::eventually([&] { return testkit::read_file(output).find("LIVE:bench-psyche") != std::string::npos; },
                           30s, kLook)) {
    stop();
    throw std::runtime_error("the runner did not start: " + testkit::read_file(output));
  }
  const fs::path replies = home.perch("writer") / "inbox";
  for (int i = 0; i < messages; ++i) {
    process::Output sent = home.run({"send", "bench-psyche", "writer"}, "message " + std::to_string(i) + "\n");
    if (!sent.status.success() ||
        !testkit::eventually([&] { return testkit::entry_names(replies).size() == static_cast<std::size_t>(i + 1); },
                             30s, kLook)) {
      stop();
      throw std::runtime_error("no reply to message " + std::to_string(i) + ": " + sent.stderr_bytes);
    }
  }
  Figures figures;
  figures.peak_rss_kib = bench::peak_rss_kib(runner.id());
  stop();
  const std::regex turn(R"(from writer .*\(hand-out ([0-9.]+) ms, deliveries ([0-9.]+) ms)");
  const std::regex cost(R"(cost \$([0-9.]+), context )");
  std::istringstream log(testkit::read_file(home.perch("bench-psyche") / "live" / "log"));
  for (std::string line; std::getline(log, line);) {
    std::smatch found;
    if (std::regex_search(line, found, cost)) figures.turn_usd.push_back(std::stod(found[1]));
    if (!std::regex_search(line, found, turn)) continue;
    figures.handout_ms.push_back(std::stod(found[1]));
    figures.delivery_ms.push_back(std::stod(found[2]));
  }
  if (figures.handout_ms.size() != static_cast<std::size_t>(messages)) {
    throw std::runtime_error("the runner logged " + std::to_string(figures.handout_ms.size()) + " turns of " +
                             std::to_string(messages));
  }
  return figures;
}

// Mean of turns [from, to] (counted from 1).
double mean_cost(const std::vector<double>& usd, int from, int to) {
  if (static_cast<int>(usd.size()) < to) {
    throw std::runtime_error("the runner logged the cost of " + std::to_string(usd.size()) + " turns, not " +
                             std::to_string(to));
  }
  double sum = 0;
  for (int i = from - 1; i < to; ++i) sum += usd[static_cast<std::size_t>(i)];
  return sum / (to - from + 1);
}

// The mean cost of turns 151-200 over that of turns 1-50.
double growth(const std::vector<double>& usd) { return mean_cost(usd, 151, 200) / mean_cost(usd, 1, 50); }

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool json = argc > 1 && std::string(argv[1]) == "--json";
  if (json) ++first;
  const int messages = argc > first ? std::atoi(argv[first]) : 200;
  const std::string pelk = argc > first + 1 ? argv[first + 1] : PELK_LOCATION;
  const std::string host = argc > first + 2 ? argv[first + 2] : STAND_IN_HOST;
  if (messages < 1) {
    std::fprintf(stderr, "usage: live_runner [--json] [messages] [pelk] [stand-in host]\n");
    return 2;
  }
  try {
    const std::string no_limits = R"({"budget_hour_usd": 0, "budget_day_usd": 0, "turns_hour": 0)";
    const Figures f = measure(std::max(messages, kCostTurns), pelk, host, no_limits + "}");
    const Figures unbounded = measure(kCostTurns, pelk, host, no_limits + R"(, "context_bound_tokens": 0})");
    const double bounded_growth = growth(f.turn_usd), unbounded_growth = growth(unbounded.turn_usd);
    const double h50 = bench::quantile(f.handout_ms, 0.5), h99 = bench::quantile(f.handout_ms, 0.99);
    const double d50 = bench::quantile(f.delivery_ms, 0.5), d99 = bench::quantile(f.delivery_ms, 0.99);
    if (json) {
      std::printf(
          "{\"turns\": %zu, \"handout_p50_ms\": %.4f, \"handout_p99_ms\": %.4f, \"delivery_p50_ms\": %.4f, "
          "\"delivery_p99_ms\": %.4f, \"runner_peak_rss_kib\": %ld, \"cost_growth_bounded\": %.4f, "
          "\"cost_growth_unbounded\": %.4f, \"turn_usd_1_50_bounded\": %.6f, \"turn_usd_151_200_bounded\": %.6f, "
          "\"turn_usd_1_50_unbounded\": %.6f, \"turn_usd_151_200_unbounded\": %.6f}\n",
          f.handout_ms.size(), h50, h99, d50, d99, f.peak_rss_kib, bounded_growth, unbounded_growth,
          mean_cost(f.turn_usd, 1, 50), mean_cost(f.turn_usd, 151, 200), mean_cost(unbounded.turn_usd, 1, 50),
          mean_cost(unbounded.turn_usd, 151, 200));
    } else {
      std::printf(
          "%zu turns\nhand-out to the user turn written: p50 %.3f ms, p99 %.3f ms\n"
          "result to the last delivery: p50 %.3f ms, p99 %.3f ms\nrunner's peak memory: %ld KiB\n"
          "cost of a turn, turns 151-200 / turns 1-50: %.2fx with the default context bound ($%.6f / $%.6f), "
          "%.2fx without ($%.6f / $%.6f)\n",
          f.handout_ms.size(), h50, h99, d50, d99, f.peak_rss_kib, bounded_growth, mean_cost(f.turn_usd, 151, 200),
          mean_cost(f.turn_usd, 1, 50), unbounded_growth, mean_cost(unbounded.turn_usd, 151, 200),
          mean_cost(unbounded.turn_usd, 1, 50));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_runner: %s\n", e.what());
    return 1;
  }
}
