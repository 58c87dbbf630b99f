// The workers and the watchdog: how many cases run at once, whole result lines whatever the
// threads, a case that ignores its timeout, and the shuffled order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/harness_testing.h"

namespace {

using namespace std::chrono_literals;
using namespace harness_testing;

// Each probe waits a moment for one more case than the thread count allows to join it; with
// the right number of workers that never happens and the peak equals the thread count.
std::atomic<int> g_concurrent{0};
std::atomic<int> g_peak{0};
std::atomic<int> g_reach{0};

void concurrency_probe() {
  ++g_concurrent;
  const auto deadline = Clock::now() + 300ms;
  do {
    int seen = g_concurrent;
    int peak = g_peak;
    while (seen > peak && !g_peak.compare_exchange_weak(peak, seen)) {
    }
    if (seen >= g_reach) break;
    std::this_thread::sleep_for(2ms);
  } while (Clock::now() < deadline);
  --g_concurrent;
}

TEST(CommandLine, TestThreadsBoundsHowManyCasesRunAtOnce) {
  const std::vector<TestCase> probes = {
      {"p1", concurrency_probe}, {"p2", concurrency_probe}, {"p3", concurrency_probe}, {"p4", concurrency_probe}};
  struct Row {
    std::vector<std::string> args;
    int threads;
  };
  for (const Row& row :
       std::vector<Row>{{{"--test-threads", "1"}, 1}, {{"--test-threads=2"}, 2}, {{"--test-threads", "3"}, 3}}) {
    SCOPED_TRACE(row.threads);
    g_peak = 0;
    g_reach = row.threads + 1;
    RunResult r = run_harness(row.args, probes);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(g_peak, row.threads);
  }
}

// The output with times taken out and result lines sorted: what no thread count may change.
std::string normalized(const std::string& out) {
  std::vector<std::string> results;
  for (const ResultLine& r : result_lines(out)) results.push_back(r.name + " " + r.outcome);
  std::sort(results.begin(), results.end());
  std::string text;
  for (const std::string& line : results) text += line + "\n";
  auto [closing, counts] = closing_lines(out);
  return lines_of(out).front() + "\n" + text + failures_section(out) + closing_line_without_time(closing) + "\n" +
         counts;
}

TEST(Results, SameWithOneAndFourThreads) {
  RunResult one = run_harness({"--test-threads", "1"}, mixed_cases());
  RunResult four = run_harness({"--test-threads=4"}, mixed_cases());
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(four.status, 1);
  EXPECT_EQ(normalized(one.out), normalized(four.out));
  EXPECT_EQ(result_lines(four.out).size(), 7u);
}

TEST(Results, ParallelCasesPrintWholeLinesOnceEach) {
  std::vector<std::string> names;
  std::vector<TestCase> cases;
  for (int i = 0; i < 300; ++i) {
    names.push_back("case_" + std::to_string(i));
    cases.push_back({names.back(), i % 3 == 0 ? fail_multiline : pass});
  }
  RunResult r = run_harness({"--test-threads", "4"}, cases);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = lines_of(r.out);
  const auto failures_at = std::find(lines.begin(), lines.end(), "failures:");
  ASSERT_NE(failures_at, lines.end());
  // Everything between "running" and the failures section is a whole result line.
  for (auto it = lines.begin() + 1; it + 1 != failures_at; ++it) {
    EXPECT_TRUE(std::regex_match(*it, kResultLine)) << *it;
  }
  EXPECT_EQ(outcomes(r.out).size(), 300u);
  EXPECT_EQ(closing_lines(r.out).second, "200 passed, 100 failed");
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_stuck_done{false};

void stuck_until_released() {
  while (!g_release) std::this_thread::sleep_for(10ms);
  g_stuck_done = true;
  throw std::runtime_error("late failure after release");
}

TEST(Timeout, ACaseThatIgnoresCancellationDoesNotHoldUpTheRun) {
  g_release = false;
  g_stuck_done = false;
  const char* argv[] = {"prog", "--timeout", "1", "--test-threads", "1"};
  std::ostringstream out;
  std::ostringstream err;
  const auto start = Clock::now();
  const int status = harness::run(5, argv, {{"a_stuck", stuck_until_released}, {"b_pass", pass}}, out, err);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string printed = out.str();

  EXPECT_EQ(status, 1);
  // One second to the timeout, then a few seconds' grace to unwind, then it gives up.
  EXPECT_GT(seconds, 3.0);
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(outcomes(printed), (std::map<std::string, std::string>{{"a_stuck", "TIMED OUT"}, {"b_pass", "ok"}}));
  EXPECT_EQ(closing_lines(printed).second, "1 passed, 1 failed");
  EXPECT_TRUE(contains(err.str(), "a_stuck")) << err.str();

  // Its late failure must change nothing.
  g_release = true;
  for (auto deadline = Clock::now() + 5s; !g_stuck_done && Clock::now() < deadline;) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(g_stuck_done);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out.str(), printed);
}

std::vector<TestCase> twenty_cases() {
  std::vector<TestCase> cases;
  for (int i = 10; i < 30; ++i) cases.push_back({"case_" + std::to_string(i), pass});
  return cases;
}

std::vector<std::string> run_order(const std::string& out) {
  std::vector<std::string> order;
  for (const ResultLine& line : result_lines(out)) order.push_back(line.name);
  return order;
}

TEST(Shuffle, ASeedRepeatsItsOrderAndTheSeedOfARandomRunIsPrinted) {
  RunResult sorted = run_harness({"--test-threads", "1"}, twenty_cases());
  RunResult seven = run_harness({"--test-threads", "1", "--shuffle-seed", "7"}, twenty_cases());
  RunResult again = run_harness({"--test-threads=1", "--shuffle-seed=7"}, twenty_cases());
  RunResult eight = run_harness({"--test-threads", "1", "--shuffle-seed", "8"}, twenty_cases());
  EXPECT_EQ(lines_of(seven.out).front(), "shuffled with --shuffle-seed 7");
  EXPECT_EQ(lines_of(seven.out).at(1), "running 20 tests");
  EXPECT_EQ(run_order(seven.out), run_order(again.out));
  EXPECT_NE(run_order(seven.out), run_order(sorted.out));
  EXPECT_NE(run_order(seven.out), run_order(eight.out));
  std::vector<std::string> same_cases = run_order(seven.out);
  std::sort(same_cases.begin(), same_cases.end());
  EXPECT_EQ(same_cases, run_order(sorted.out)) << "every case runs once";
  // Only the running order changes: the failures and the JUnit report stay in name order.
  EXPECT_EQ(closing_lines(seven.out).second, "20 passed, 0 failed");

  RunResult random = run_harness({"--test-threads", "1", "--shuffle"}, twenty_cases());
  std::smatch seed;
  const std::string first = lines_of(random.out).front();
  ASSERT_TRUE(std::regex_match(first, seed, std::regex(R"(shuffled with --shuffle-seed (\d+))"))) << first;
  RunResult replay = run_harness({"--test-threads", "1", "--shuffle-seed", seed[1]}, twenty_cases());
  EXPECT_EQ(run_order(random.out), run_order(replay.out));
  EXPECT_EQ(lines_of(sorted.out).front(), "running 20 tests") << "no seed line without --shuffle";
}

}  // namespace
