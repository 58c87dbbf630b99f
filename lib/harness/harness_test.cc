/*
 * Checks the runner from outside by handing it small lists of cases and an argument vector,
 * catching its report in string streams and parsing that text back into names, outcomes, counts,
 * JSON events or XML elements to compare. Because a case is a function without a result, cases
 * leave their traces in global atomics and a locked map, which a test must reset before the run
 * and read after it. The timeout tests use real child processes and wall-clock bounds, so they
 * take seconds and can suffer on a badly overloaded machine. The last group starts a separate
 * program built on the runner and judges its exit status, its two output streams and its report
 * file.
 */
#include "harness.h"

#include <expat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "read_file.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::TestCase;

// ---- driving the runner ------------------------------------------------------------------

struct RunResult {
  // Starts at -1, a status run() does not return (it gives 0, 1 or 2), so a result that was never
  // filled in cannot pass for a real one.
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Builds a C-style argument vector whose pointers borrow from `args`, so `args` must outlive the
// result and stay unmodified. The closing nullptr is an element too, so callers pass size() - 1 as
// argc: {"--list"} gives prog, --list, nullptr and an argc of 2.
std::vector<const char*> make_argv(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"prog"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return argv;
}

// Runs the cases inside this process and returns both streams as text. An exception from run()
// passes straight through, which the test for duplicate and empty cases relies on. The streams die
// on return, so a test that wants to see what is written afterwards has to call harness::run
// itself.
RunResult run_harness(const std::vector<std::string>& args, std::vector<TestCase> cases) {
  std::vector<const char*> argv = make_argv(args);
  std::ostringstream out;
  std::ostringstream err;
  const auto start = Clock::now();
  RunResult r;
  r.status =
      harness::run(static_cast<int>(argv.size() - 1), argv.data(), std::move(cases), out, err);
  // Covers the whole call, including the time the runner waits for timed-out cases to unwind, not
  // just the cases' own run time.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct ResultLine {
  std::string name;
  std::string outcome;
  double seconds;
};

// Has to match a whole line, and the greedy name part may contain spaces. The time needs exactly
// three decimals, as in "test a b ... ok (0.012s)". A change to the console format must be made
// here too, or the parsed lists silently come out empty.
const std::regex kResultLine(R"(test (.+) \.\.\. (ok|FAILED|TIMED OUT) \((\d+\.\d{3})s\))");

// The per-case result lines, in the order printed.
std::vector<ResultLine> result_lines(const std::string& out) {
  // Lines of another shape, such as the headings and the failure messages, are skipped without
  // complaint. Tests therefore compare the resulting names or their number as well, since a
  // garbled result line would simply be absent.
  std::vector<ResultLine> results;
  for (const std::string& line : lines_of(out)) {
    std::smatch m;
    if (std::regex_match(line, m, kResultLine)) {
      results.push_back({m[1], m[2], std::stod(m[3])});
    }
  }
  return results;
}

// Turns the report into a map, so comparisons do not depend on the order in which parallel cases
// end. A map would hide a case reported twice, hence the check on emplace; the first outcome is
// the one kept.
std::map<std::string, std::string> outcomes(const std::string& out) {
  std::map<std::string, std::string> by_name;
  for (const ResultLine& r : result_lines(out)) {
    EXPECT_TRUE(by_name.emplace(r.name, r.outcome).second) << r.name << " reported twice";
  }
  return by_name;
}

// From the first "\nfailures:\n" up to the closing line, or "" when there is none.
std::string failures_section(const std::string& out) {
  // The report has two such headings, one above the messages and one above the list of names.
  // Searching from the front finds the first, so the section returned spans both. It starts with
  // the newline before the heading and stops short of the newline directly before the closing
  // line.
  const auto begin = out.find("\nfailures:\n");
  const auto end = out.find("\ntest result: ");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  return out.substr(begin, end - begin);
}

// The last two lines: the libtest-style closing line and the plain count line.
std::pair<std::string, std::string> closing_lines(const std::string& out) {
  std::vector<std::string> lines = lines_of(out);
  // With fewer than two lines there is nothing to index, so a pair of empty strings comes back and
  // the caller's comparison fails instead of reading out of range.
  if (lines.size() < 2) return {};
  return {lines[lines.size() - 2], lines.back()};
}

// Cuts off a tail such as "; finished in 0.05s", the one part of the closing line that differs
// between runs. If nothing was cut, the line had no run time with two decimals, and that fails the
// calling test.
std::string closing_line_without_time(const std::string& line) {
  static const std::regex kTime(R"(; finished in \d+\.\d\ds$)");
  std::string result = std::regex_replace(line, kTime, "");
  EXPECT_NE(result, line) << "no run time in: " << line;
  return result;
}

void noop() {}

// ---- registration --------------------------------------------------------------------------

// Registered out of order on purpose: registered_tests() sorts them by bytes, capitals first.
HARNESS_TEST(registered_zeta) {}
HARNESS_TEST(registered_alpha) {}
HARNESS_TEST(registered_Alpha) {}

// Compares the complete registry, so any further HARNESS_TEST in this program must be added to the
// expected list. The cases registered above are just listed here; none of the tests runs them.
TEST(Registry, ListsRegisteredCasesInByteOrder) {
  std::vector<std::string> names;
  for (const TestCase& t : harness::registered_tests()) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"registered_Alpha", "registered_alpha", "registered_zeta"}));
}

TEST(RegistryDeathTest, DuplicateNamesAbortWithTheName) {
  // The threadsafe style starts the test program afresh for the death test instead of merely
  // forking, which matters in a process where other tests start threads. The two registrations
  // happen in that child, so the registry of this process never sees the duplicate.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        harness::Registration first("registered_dup", noop);
        harness::Registration second("registered_dup", noop);
        harness::registered_tests();
      },
      "two test cases are named 'registered_dup'");
}

TEST(Registry, RunRejectsDuplicateAndEmptyCases) {
  // The two equal names are kept apart by "other", so a check that compared neighbours before
  // sorting would miss them.
  EXPECT_THROW(run_harness({}, {{"same", noop}, {"other", noop}, {"same", noop}}),
               std::invalid_argument);
  EXPECT_THROW(run_harness({}, {{"no_function", nullptr}}), std::invalid_argument);
}

// ---- command line ------------------------------------------------------------------------

std::atomic<int> g_runs{0};
// Counts how many cases really ran. Tests set g_runs to 0 before a run, and a count that stays 0
// proves that listing, help and usage errors do not execute cases.
void counted() { ++g_runs; }

std::vector<TestCase> selection_cases() {
  // Unsorted: the listing must come out in byte order anyway.
  return {{"gamma", counted}, {"beta", counted}, {"alpha_beta", counted}, {"alpha", counted}};
}

TEST(CommandLine, FiltersExactAndSkipSelectCases) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> listed;
  };
  // Filters are substrings and a case needs to match just one of them, while a matching skip
  // pattern wins over a filter. With --exact, both kinds compare whole names: "--exact --skip
  // beta" drops beta but keeps alpha_beta, and "--exact --skip=alph" drops nothing. After "--",
  // even "--exact" is a filter, and it matches no name.
  const std::vector<Row> rows = {
      {{}, {"alpha", "alpha_beta", "beta", "gamma"}},
      {{"alpha"}, {"alpha", "alpha_beta"}},
      {{"beta"}, {"alpha_beta", "beta"}},
      {{"alpha", "gamma"}, {"alpha", "alpha_beta", "gamma"}},
      {{"nothing"}, {}},
      {{"--exact", "alpha"}, {"alpha"}},
      {{"alpha", "--exact"}, {"alpha"}},
      {{"--exact", "alph"}, {}},
      {{"--exact", "beta", "gamma"}, {"beta", "gamma"}},
      {{"--skip", "beta"}, {"alpha", "gamma"}},
      {{"--skip=beta", "--skip", "gam"}, {"alpha"}},
      {{"--exact", "--skip", "beta"}, {"alpha", "alpha_beta", "gamma"}},
      {{"--exact", "--skip=alph"}, {"alpha", "alpha_beta", "beta", "gamma"}},
      {{"alpha", "--skip", "alpha_"}, {"alpha"}},
      {{"alpha", "--skip", "alpha"}, {}},
      {{"--", "--exact"}, {}},
      {{"--exact", "--", "gamma"}, {"gamma"}},
      {{"--test-threads", "3", "--timeout=0", "beta"}, {"alpha_beta", "beta"}},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += " " + a;
    SCOPED_TRACE("args:" + joined);
    g_runs = 0;
    RunResult r = run_harness(
        [&] {
          std::vector<std::string> args = row.args;
          // Goes in front because some rows contain "--": appended after it, "--list" would be
          // taken as a filter and the cases would run.
          args.insert(args.begin(), "--list");
          return args;
        }(),
        selection_cases());
    std::string expected;
    for (const std::string& name : row.listed) expected += name + ": test\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(g_runs, 0) << "--list ran cases";
  }
}

TEST(CommandLine, SelectionDecidesWhatRunsAndTheFilteredOutCount) {
  g_runs = 0;
  // The filter picks alpha and alpha_beta and the skip removes the latter, so one of the four
  // cases runs. The filtered-out count covers both ways of being left out, which makes it 3.
  RunResult r = run_harness({"alpha", "--skip", "alpha_beta"}, selection_cases());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(outcomes(r.out), (std::map<std::string, std::string>{{"alpha", "ok"}}));
  EXPECT_EQ(closing_line_without_time(closing_lines(r.out).first),
            "test result: ok. 1 passed; 0 failed; 3 filtered out");
}

TEST(CommandLine, UsageErrorsExitTwoBeforeRunningAnything) {
  struct Row {
    std::vector<std::string> args;
    std::string in_message;
  };
  // Each row must be refused before a case runs, and that includes the unwritable report path,
  // which the runner has to find out about at the start and not after the work is done. The last
  // seed is 2^64, one more than an unsigned 64-bit number can hold, so it has to be reported and
  // not wrapped round to 0.
  const std::vector<Row> rows = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--testthreads", "2"}, "unknown option '--testthreads'"},
      {{"--test-threads"}, "--test-threads needs a value"},
      {{"--test-threads", "0"}, "--test-threads must be at least 1"},
      {{"--test-threads=0"}, "--test-threads must be at least 1"},
      {{"--test-threads", "-1"}, "'-1'"},
      {{"--test-threads", "+2"}, "'+2'"},
      {{"--test-threads", "2x"}, "'2x'"},
      {{"--test-threads", "two"}, "'two'"},
      {{"--test-threads="}, "''"},
      {{"--timeout", "-1"}, "'-1'"},
      {{"--timeout", "1.5"}, "'1.5'"},
      {{"--timeout=99999999999"}, "out of range"},
      {{"--timeout"}, "--timeout needs a value"},
      {{"--skip"}, "--skip needs a value"},
      {{"--skip="}, "--skip needs a non-empty pattern"},
      {{"--junit"}, "--junit needs a value"},
      {{"--junit="}, "--junit needs a non-empty path"},
      {{"--junit", "/nonexistent-dir/report.xml"},
       "cannot write the JUnit report to '/nonexistent-dir/report.xml'"},
      {{"--exact=yes"}, "--exact takes no value"},
      {{"--list=1"}, "--list takes no value"},
      {{"alpha", "--test-threads", "1", "--nope"}, "unknown option '--nope'"},
      {{"--format", "xml"}, "--format takes console or json, not 'xml'"},
      {{"--format"}, "--format needs a value"},
      {{"--shuffle=1"}, "--shuffle takes no value"},
      {{"--keep-home=yes"}, "--keep-home takes no value"},
      {{"--shuffle-seed", "-1"}, "'-1'"},
      {{"--shuffle-seed", "seven"}, "'seven'"},
      {{"--shuffle-seed=18446744073709551616"}, "out of range"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += " " + a;
    SCOPED_TRACE("args:" + joined);
    g_runs = 0;
    RunResult r = run_harness(row.args, selection_cases());
    EXPECT_EQ(r.status, 2);
    // The message belongs on the error stream alone, so a program reading the normal output never
    // gets usage text mixed into a report.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "prog: ")) << r.err;
    EXPECT_TRUE(contains(r.err, row.in_message)) << r.err;
    EXPECT_TRUE(contains(r.err, "Try 'prog --help'")) << r.err;
    EXPECT_EQ(g_runs, 0);
  }
}

TEST(CommandLine, HelpPrintsUsageAndRunsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    g_runs = 0;
    // Help wins even next to a filter that would select cases, and unlike a usage error it goes to
    // the normal output with status 0.
    RunResult r = run_harness({"alpha", flag}, selection_cases());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: prog [OPTIONS] [FILTERS...]\n")) << r.out;
    for (const char* option :
         {"--exact", "--skip", "--test-threads", "--timeout", "--list", "--junit", "--format",
          "--shuffle", "--shuffle-seed", "--keep-home"}) {
      EXPECT_TRUE(contains(r.out, option)) << option;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(g_runs, 0);
  }
}

// Each probe waits a moment for one more case than the thread count allows to join it; with
// the right number of workers that never happens and the peak equals the thread count.
std::atomic<int> g_concurrent{0};
std::atomic<int> g_peak{0};
// One more than the thread count under test, so that reaching it already means that too many cases
// overlapped.
std::atomic<int> g_reach{0};

// Counts itself in, then polls for up to 300 ms, recording the highest number of probes seen at
// once. The wait also gives the permitted workers time to overlap, without which the peak could
// stay below the thread count. With two threads and four probes, the probes run in two rounds of
// about 300 ms.
void concurrency_probe() {
  ++g_concurrent;
  const auto deadline = Clock::now() + 300ms;
  do {
    int seen = g_concurrent;
    int peak = g_peak;
    // Raises the shared maximum without a lock. When another probe changes g_peak first, or the
    // weak exchange fails for no reason, `peak` is reloaded and the comparison repeated, so a
    // larger value is never overwritten by a smaller one.
    while (seen > peak && !g_peak.compare_exchange_weak(peak, seen)) {
    }
    if (seen >= g_reach) break;
    std::this_thread::sleep_for(2ms);
  } while (Clock::now() < deadline);
  --g_concurrent;
}

TEST(CommandLine, TestThreadsBoundsHowManyCasesRunAtOnce) {
  const std::vector<TestCase> probes = {{"p1", concurrency_probe},
                                        {"p2", concurrency_probe},
                                        {"p3", concurrency_probe},
                                        {"p4", concurrency_probe}};
  struct Row {
    std::vector<std::string> args;
    int threads;
  };
  for (const Row& row : std::vector<Row>{
           {{"--test-threads", "1"}, 1}, {{"--test-threads=2"}, 2}, {{"--test-threads", "3"}, 3}}) {
    SCOPED_TRACE(row.threads);
    g_peak = 0;
    // Must be set together with the peak before each run, as the probes read both. The final check
    // is for equality: a lower peak would mean that the runner used fewer workers than it was told
    // to.
    g_reach = row.threads + 1;
    RunResult r = run_harness(row.args, probes);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(g_peak, row.threads);
  }
}

// ---- results -------------------------------------------------------------------------------

std::string long_message() {
  std::string message;
  // Appended piece by piece: `"..." + std::string` trips g++ 12's -Wrestrict false positive at -O3.
  for (int i = 0; i < 2000; ++i) {
    message += i > 0 ? "\nline " : "line ";
    message += std::to_string(i);
  }
  return message;
}

void pass() {}
void fail_multiline() { harness::fail("first line\nsecond line\n  indented third"); }
void fail_long() { harness::fail(long_message()); }
// Ends in a newline on purpose: the report must not add a second one, whereas messages without one
// get it added.
void throws_runtime_error() { throw std::runtime_error("runtime trouble: 42\n"); }
void throws_int() { throw 42; }

// Three cases pass and four fail, listed out of order. In byte order B_upper_pass comes first,
// since capitals sort before small letters.
std::vector<TestCase> mixed_cases() {
  return {{"z_pass", pass},
          {"throws_runtime_error", throws_runtime_error},
          {"fail_multiline", fail_multiline},
          {"a_pass", pass},
          {"throws_int", throws_int},
          {"long_message", fail_long},
          {"B_upper_pass", pass}};
}

// The output with times taken out and result lines sorted: what no thread count may change.
std::string normalized(const std::string& out) {
  // Result lines are sorted because parallel cases end in varying order. The failures section is
  // taken as it stands, since the runner has to print it in name order whatever the thread count.
  // The output must have at least one line, because front() is called on its lines.
  std::vector<std::string> results;
  for (const ResultLine& r : result_lines(out)) results.push_back(r.name + " " + r.outcome);
  std::sort(results.begin(), results.end());
  std::string text;
  for (const std::string& line : results) text += line + "\n";
  auto [closing, counts] = closing_lines(out);
  return lines_of(out).front() + "\n" + text + failures_section(out) +
         closing_line_without_time(closing) + "\n" + counts;
}

TEST(Results, FailuresAreReportedInFullWithoutAffectingOtherCases) {
  RunResult r = run_harness({"--test-threads", "1"}, mixed_cases());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(r.out).front(), "running 7 tests");

  // One worker takes the cases in byte order.
  std::vector<std::string> order;
  for (const ResultLine& line : result_lines(r.out))
    order.push_back(line.name + " " + line.outcome);
  EXPECT_EQ(order,
            (std::vector<std::string>{"B_upper_pass ok", "a_pass ok", "fail_multiline FAILED",
                                      "long_message FAILED", "throws_int FAILED",
                                      "throws_runtime_error FAILED", "z_pass ok"}));

  // Written out in full to pin down the blank lines, the indentation and the order. A thrown int
  // has no what(), so its text is "unknown exception".
  const std::string expected_failures =
      "\nfailures:\n"
      "\n---- fail_multiline ----\nfirst line\nsecond line\n  indented third\n"
      "\n---- long_message ----\n" +
      long_message() +
      "\n"
      "\n---- throws_int ----\nunknown exception\n"
      "\n---- throws_runtime_error ----\nruntime trouble: 42\n"
      "\nfailures:\n    fail_multiline\n    long_message\n    throws_int\n    "
      "throws_runtime_error\n";
  EXPECT_EQ(failures_section(r.out), expected_failures);

  auto [closing, counts] = closing_lines(r.out);
  EXPECT_EQ(closing_line_without_time(closing),
            "test result: FAILED. 3 passed; 4 failed; 0 filtered out");
  EXPECT_EQ(counts, "3 passed, 4 failed");
}

TEST(Results, SameWithOneAndFourThreads) {
  RunResult one = run_harness({"--test-threads", "1"}, mixed_cases());
  RunResult four = run_harness({"--test-threads=4"}, mixed_cases());
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(four.status, 1);
  EXPECT_EQ(normalized(one.out), normalized(four.out));
  EXPECT_EQ(result_lines(four.out).size(), 7u);
}

TEST(Results, AllPassingAndNoneSelectedExitZero) {
  // The word is a substring of a_pass, z_pass and B_upper_pass, so three cases run and four are
  // filtered out.
  RunResult all = run_harness({"pass"}, mixed_cases());
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(failures_section(all.out), "");
  EXPECT_EQ(closing_line_without_time(closing_lines(all.out).first),
            "test result: ok. 3 passed; 0 failed; 4 filtered out");
  EXPECT_EQ(closing_lines(all.out).second, "3 passed, 0 failed");

  // A filter that matches nothing is not an error: the run reports zero cases and exits with 0.
  RunResult none = run_harness({"no_such_case"}, mixed_cases());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(lines_of(none.out).front(), "running 0 tests");
  EXPECT_EQ(closing_line_without_time(closing_lines(none.out).first),
            "test result: ok. 0 passed; 0 failed; 7 filtered out");
  EXPECT_EQ(closing_lines(none.out).second, "0 passed, 0 failed");
}

TEST(Results, ParallelCasesPrintWholeLinesOnceEach) {
  std::vector<std::string> names;
  std::vector<TestCase> cases;
  for (int i = 0; i < 300; ++i) {
    names.push_back("case_" + std::to_string(i));
    // Every third case fails, beginning with case_0: 100 failures and 200 passes. The failing ones
    // have messages of several lines, which must appear in the failures section and not between
    // the result lines.
    cases.push_back({names.back(), i % 3 == 0 ? fail_multiline : pass});
  }
  RunResult r = run_harness({"--test-threads", "4"}, cases);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = lines_of(r.out);
  // Finds the first of the two headings. A blank line stands before it, which is why the loop
  // below ends one line earlier than the heading itself.
  const auto failures_at = std::find(lines.begin(), lines.end(), "failures:");
  ASSERT_NE(failures_at, lines.end());
  // Everything between "running" and the failures section is a whole result line.
  for (auto it = lines.begin() + 1; it + 1 != failures_at; ++it) {
    EXPECT_TRUE(std::regex_match(*it, kResultLine)) << *it;
  }
  EXPECT_EQ(outcomes(r.out).size(), 300u);
  EXPECT_EQ(closing_lines(r.out).second, "200 passed, 100 failed");
}

// ---- timeout ---------------------------------------------------------------------------------

std::atomic<int> g_child_wait_status{-1};
std::atomic<bool> g_stale_hook_ran{false};
std::atomic<bool> g_late_hook_ran{false};

// Waits on a child that never writes; only the CancelHook's kill can end the wait.
void blocked_on_child() {
  {
    // This guard is gone before the timeout comes, so its hook must not run. The flag is a global
    // atomic because a hook is called from the watchdog's thread and not from the case's.
    harness::CancelHook gone([] { g_stale_hook_ran = true; });
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  process::Fd read_end(fds[0]), write_end(fds[1]);
  process::Child child = process::Command("sleep").arg("1000").stdout_mode(process::Stdio::fd(write_end.get())).spawn();
  // Closes this process's own copy of the write end. While it was open, the read below would not
  // see the end of the pipe even after the child had died, and the case would hang past its
  // cancellation.
  write_end.reset();
  // Registered ahead of the hook that kills the child: an exception from one hook must not keep
  // the others from running, and its text has to appear in the case's report.
  harness::CancelHook throwing([] { throw std::runtime_error("hook trouble"); });
  // Declared after the child, so the guard is destroyed before it and the hook cannot run once the
  // child object is gone. The hook holds its own killer handle because it runs on another thread
  // while this one is blocked.
  harness::CancelHook kill_child([killer = child.killer()] { killer.kill(); });
  char byte;
  // Blocks until the child's end of the pipe closes, when read returns 0. An interrupted call is
  // repeated, as otherwise a stray signal could end the wait too early.
  while (::read(read_end.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  const int status = child.wait().raw();
  g_child_wait_status = status;
  // The case has been cancelled by now, as nothing else ends the child, so making this guard must
  // call its hook at once and not wait for a second cancellation.
  harness::CancelHook late([] { g_late_hook_ran = true; });
  // The case was already reported as timed out, so this message must not show up anywhere in the
  // output.
  harness::fail("the child ended: a late result");
}

TEST(Timeout, CancelHooksKillTheChildAndTheRunGoesOn) {
  g_child_wait_status = -1;
  g_stale_hook_ran = false;
  g_late_hook_ran = false;
  // One thread: the cases after the blocked one run only if the run goes on without it.
  RunResult r = run_harness({"--timeout=1", "--test-threads", "1"},
                            {{"a_blocked", blocked_on_child}, {"b_pass", pass}, {"c_pass", pass}});
  EXPECT_EQ(r.status, 1);
  // One second passes until the timeout. The rest is room for the case to unwind, which run()
  // waits for; the child itself would have slept for 1000 seconds.
  EXPECT_LT(r.seconds, 3.0);
  EXPECT_EQ(outcomes(r.out), (std::map<std::string, std::string>{
                                 {"a_blocked", "TIMED OUT"}, {"b_pass", "ok"}, {"c_pass", "ok"}}));
  const std::vector<ResultLine> lines = result_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().name, "a_blocked");
  EXPECT_GE(lines.front().seconds, 1.0);
  EXPECT_LT(lines.front().seconds, 2.0);

  const int status = g_child_wait_status;
  // Reading the status right after run() works because the runner waits a while for a cancelled
  // case to finish. The value -1 means that the case had not got as far as the child's wait.
  ASSERT_NE(status, -1) << "the case did not unwind before run() returned";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(g_stale_hook_ran) << "a destroyed hook was called";
  EXPECT_TRUE(g_late_hook_ran) << "a hook made after the timeout was not called at once";

  // The hook's own error is appended to the timeout message after a semicolon and does not replace
  // it.
  EXPECT_TRUE(contains(
      failures_section(r.out),
      "\n---- a_blocked ----\ntest timed out after 1 s; a cancel hook failed: hook trouble\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "a late result"));
  EXPECT_EQ(closing_line_without_time(closing_lines(r.out).first),
            "test result: FAILED. 2 passed; 1 failed; 0 filtered out");
  EXPECT_EQ(closing_lines(r.out).second, "2 passed, 1 failed");
  EXPECT_EQ(r.err, "");
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_stuck_done{false};

// Makes no CancelHook, so the timeout cannot reach it and it goes on until the test sets
// g_release. It then throws, to see whether a result that arrives after run() has returned still
// changes the report.
void stuck_until_released() {
  while (!g_release) std::this_thread::sleep_for(10ms);
  g_stuck_done = true;
  throw std::runtime_error("late failure after release");
}

TEST(Timeout, ACaseThatIgnoresCancellationDoesNotHoldUpTheRun) {
  g_release = false;
  g_stuck_done = false;
  const char* argv[] = {"prog", "--timeout", "1", "--test-threads", "1"};
  // Calls the runner directly and owns the streams here, as they have to be inspected again after
  // run() has returned while the stuck thread is still alive.
  std::ostringstream out;
  std::ostringstream err;
  const auto start = Clock::now();
  const int status =
      harness::run(5, argv, {{"a_stuck", stuck_until_released}, {"b_pass", pass}}, out, err);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string printed = out.str();

  EXPECT_EQ(status, 1);
  // One second to the timeout, then a few seconds' grace to unwind, then it gives up.
  EXPECT_GT(seconds, 3.0);
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(outcomes(printed),
            (std::map<std::string, std::string>{{"a_stuck", "TIMED OUT"}, {"b_pass", "ok"}}));
  EXPECT_EQ(closing_lines(printed).second, "1 passed, 1 failed");
  EXPECT_TRUE(contains(err.str(), "a_stuck")) << err.str();

  // Its late failure must change nothing.
  g_release = true;
  for (auto deadline = Clock::now() + 5s; !g_stuck_done && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(g_stuck_done);
  // g_stuck_done is set just before the throw, so this pause lets the exception travel back into
  // the runner's code. Comparing at once could miss a late write.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out.str(), printed);
}

// Whether `pid` names a process that has not ended (a zombie has ended).
bool running(pid_t pid) {
  // In a line such as "123 (sleep) S 1 ..." the state letter stands two places after the closing
  // parenthesis. The last one is searched for because a program name may itself contain
  // parentheses or spaces. A file that cannot be read means that the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return false;
  return text.substr(text.rfind(')') + 2, 1) != "Z";
}

std::atomic<pid_t> g_grandchild{0};

// The way a suite's fixture guards a child: in a group of its own, the group killed on timeout.
void blocked_on_grandchild() {
  // The shell starts sleep in the background, prints its process id and waits for it. Killing just
  // the shell would leave sleep running, so the hook below has to hit the whole group, which the
  // two share.
  process::Child child = process::Command("/bin/sh")
                             .args({"-c", "sleep 100 & echo $!; wait"})
                             .stdout_mode(process::Stdio::Piped)
                             .process_group(0)
                             .spawn();
  harness::CancelHook kill_group([killer = child.killer()] { killer.kill_group(); });
  std::optional<process::Fd> out = child.take_stdout();
  std::string line;
  // Reads byte by byte up to the newline and no further. The sleeping grandchild inherits the
  // pipe, so reading to its end would block for as long as that process lives.
  for (char c; line.find('\n') == std::string::npos && ::read(out->get(), &c, 1) == 1;) line += c;
  // stoi ignores the newline after the digits. If the shell ended without printing a number, it
  // throws, and the case fails instead of reporting a wrong process id.
  g_grandchild = std::stoi(line);
  child.wait();
}

TEST(Timeout, KillingTheGroupLeavesNoGrandchildBehind) {
  g_grandchild = 0;
  RunResult r = run_harness({"--timeout=1"}, {{"blocked", blocked_on_grandchild}});
  EXPECT_EQ(outcomes(r.out), (std::map<std::string, std::string>{{"blocked", "TIMED OUT"}}));
  const pid_t grandchild = g_grandchild;
  ASSERT_GT(grandchild, 0);
  // The kill takes effect a little after the signal is sent and nobody here can wait for a
  // grandchild, so its state is polled for up to five seconds.
  for (auto deadline = Clock::now() + 5s; running(grandchild) && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild)) << "grandchild " << grandchild << " outlived its timed-out case";
}

// ---- order ---------------------------------------------------------------------------------------

std::vector<TestCase> twenty_cases() {
  std::vector<TestCase> cases;
  // Numbers from 10 to 29 all have two digits, so byte order and numeric order agree.
  for (int i = 10; i < 30; ++i) cases.push_back({"case_" + std::to_string(i), pass});
  return cases;
}

std::vector<std::string> run_order(const std::string& out) {
  std::vector<std::string> order;
  for (const ResultLine& line : result_lines(out)) order.push_back(line.name);
  return order;
}

TEST(Shuffle, ASeedRepeatsItsOrderAndTheSeedOfARandomRunIsPrinted) {
  // One worker is essential in the runs of this test: result lines are printed as cases end, so
  // they show the order in which cases were started only if no two overlap.
  RunResult sorted = run_harness({"--test-threads", "1"}, twenty_cases());
  RunResult seven = run_harness({"--test-threads", "1", "--shuffle-seed", "7"}, twenty_cases());
  RunResult again = run_harness({"--test-threads=1", "--shuffle-seed=7"}, twenty_cases());
  RunResult eight = run_harness({"--test-threads", "1", "--shuffle-seed", "8"}, twenty_cases());
  EXPECT_EQ(lines_of(seven.out).front(), "shuffled with --shuffle-seed 7");
  EXPECT_EQ(lines_of(seven.out).at(1), "running 20 tests");
  EXPECT_EQ(run_order(seven.out), run_order(again.out));
  // Twenty cases can be ordered in 20! ways, about 2.4e18, so a shuffle that happens to equal the
  // sorted order, or that of another seed, is no practical concern.
  EXPECT_NE(run_order(seven.out), run_order(sorted.out));
  EXPECT_NE(run_order(seven.out), run_order(eight.out));
  std::vector<std::string> same_cases = run_order(seven.out);
  std::sort(same_cases.begin(), same_cases.end());
  EXPECT_EQ(same_cases, run_order(sorted.out)) << "every case runs once";
  // Only the running order changes: the failures and the JUnit report stay in name order.
  EXPECT_EQ(closing_lines(seven.out).second, "20 passed, 0 failed");

  RunResult random = run_harness({"--test-threads", "1", "--shuffle"}, twenty_cases());
  std::smatch seed;
  // Kept in a named variable because the match results hold iterators into this string. They are
  // read again below, when the seed is passed to the replay run.
  const std::string first = lines_of(random.out).front();
  ASSERT_TRUE(std::regex_match(first, seed, std::regex(R"(shuffled with --shuffle-seed (\d+))"))) << first;
  RunResult replay = run_harness({"--test-threads", "1", "--shuffle-seed", seed[1]}, twenty_cases());
  EXPECT_EQ(run_order(random.out), run_order(replay.out));
  EXPECT_EQ(lines_of(sorted.out).front(), "running 20 tests") << "no seed line without --shuffle";
}

// ---- JSON lines ----------------------------------------------------------------------------------

std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> events;
  // A line that does not parse is recorded as a test failure and left out, so the number of events
  // then falls short as well. The text is shown escaped, as it may hold raw bytes.
  for (const std::string& line : lines_of(out)) {
    try {
      events.push_back(nlohmann::json::parse(line));  // rejects invalid UTF-8 too
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << testing::PrintToString(line) << ": " << e.what();
    }
  }
  return events;
}

void fail_with_bad_bytes() { harness::fail("bad \xff\xfe and \"quoted\"\n\x01 next line \xed\xa0\x80"); }
// Waits politely: its hook sets a flag and the function then returns without an error, yet the
// case must still count as timed out. The flag is declared before the guard, whose destructor
// removes the hook first, so no hook can touch a flag that is gone.
void hang_until_cancelled() {
  std::atomic<bool> cancelled{false};
  harness::CancelHook hook([&] { cancelled = true; });
  while (!cancelled) std::this_thread::sleep_for(5ms);
}

TEST(Json, OneValidObjectPerEventWhateverTheBytes) {
  // The byte C3 announces a two-byte character, but 28 is a plain "(" and cannot continue it. JSON
  // must be valid UTF-8, so C3 is to be replaced by U+FFFD while the parenthesis stays, as in
  // shown_name below.
  const std::string bad_name = "name \xc3\x28 \"q\" \\ \t";
  RunResult r = run_harness({"--format", "json", "--timeout", "1", "--skip", "skipped"},
                            {{bad_name, fail_with_bad_bytes},
                             {"a_pass", pass},
                             {"hangs", hang_until_cancelled},
                             {"skipped", pass}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::vector<nlohmann::json> events = json_lines(r.out);
  // One event for the start of the run, a started and an ended event for each of the three
  // selected cases, and one for the end of the run: 1 + 3 + 3 + 1 = 8. The skipped case gets no
  // event and appears only in the filtered_out count.
  ASSERT_EQ(events.size(), 8u) << r.out;
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "run_started"}, {"tests", 3}}));

  std::map<std::string, nlohmann::json> ended;
  std::vector<std::string> started;
  for (const nlohmann::json& e : events) {
    const std::string event = e.at("event");
    if (event == "started") started.push_back(e.at("name"));
    if (event == "passed" || event == "failed" || event == "timed_out") ended[e.at("name")] = e;
  }
  const std::string shown_name = "name \xef\xbf\xbd( \"q\" \\ \t";
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"a_pass", "hangs", shown_name}));
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended["a_pass"].at("event"), "passed");
  EXPECT_FALSE(ended["a_pass"].contains("message"));
  EXPECT_EQ(ended[shown_name].at("event"), "failed");
  // One U+FFFD stands for each bad byte, not for each bad sequence: FF FE gives two and the
  // encoded surrogate ED A0 80 gives three. The control character 01 survives, since JSON can
  // escape it.
  EXPECT_EQ(ended[shown_name].at("message"),
            "bad \xef\xbf\xbd\xef\xbf\xbd and \"quoted\"\n\x01 next line \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ended["hangs"].at("event"), "timed_out");
  EXPECT_EQ(ended["hangs"].at("message"), "test timed out after 1 s");
  EXPECT_GE(ended["hangs"].at("seconds").get<double>(), 1.0);
  EXPECT_EQ(events.back().at("event"), "run_ended");
  EXPECT_EQ(events.back().at("passed"), 1);
  // The timed-out case is counted as failed, together with the one that threw.
  EXPECT_EQ(events.back().at("failed"), 2);
  EXPECT_EQ(events.back().at("filtered_out"), 1);
}

// ---- keeping a failed case's scratch ---------------------------------------------------------------

// A scratch directory owned the way a suite's home is: handed to the runner at the end of its
// scope.
class Scratch {
 public:
  // The removal function takes its own copy of the path: the runner may call it when the case
  // ends, by which time this object is already destroyed.
  Scratch()
      : path_(testkit::ScratchDir("harness_scratch").release().string()),
        keep_(path_, [path = path_] { std::filesystem::remove_all(path); }) {}
  // Hands over the decision and removes nothing itself. It has to happen in the destructor, since
  // that is where the guard can tell whether an exception is unwinding through the scope.
  ~Scratch() { keep_.release(); }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before keep_, because members are initialised in order of declaration and
  // keep_ is built from this path.
  std::string path_;
  harness::KeepOnFailure keep_;
};

// The cases run on several threads at once and each notes its directories, so writes take this
// lock. The test reads the map without it, after the run has ended.
std::mutex g_scratch_mu;
std::map<std::string, std::string> g_scratch;  // case name -> its scratch

void note_scratch(const std::string& name, const Scratch& scratch) {
  std::lock_guard lock(g_scratch_mu);
  g_scratch[name] = scratch.path();
}

std::vector<TestCase> scratch_cases() {
  // Covers the ways a scratch can end: unwound by the failure, released in a passing case,
  // released before a later failure, unwound by an exception that is caught, and released normally
  // after a timeout. Just the first and the last are to be kept.
  return {
      {"fails", [] { Scratch s; note_scratch("fails", s); harness::fail("broken"); }},
      {"passes", [] { Scratch s; note_scratch("passes", s); }},
      {"fails_after_its_scratch",
       [] {
         { Scratch s; note_scratch("fails_after_its_scratch", s); }
         harness::fail("broken later");
       }},
      {"caught_inside",
       [] {
         Scratch s;
         note_scratch("caught_inside", s);
         try {
           Scratch inner;
           note_scratch("caught_inside_inner", inner);
           // Unwinds through `inner` while the case is still undecided, so with keeping switched
           // on its removal is put off. The exception is caught and the case passes, so the runner
           // must remove the directory after all.
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
         }
       }},
      {"times_out", [] { Scratch s; note_scratch("times_out", s); hang_until_cancelled(); }},
  };
}

TEST(KeepHome, KeepsTheScratchOfFailedCasesOnlyAndNamesIt) {
  struct Row {
    std::vector<std::string> args;
    std::string variable_value;  // of TEST_KEEP_HOME; "" unset
    bool keeps;
  };
  for (const Row& row : std::vector<Row>{{{"--keep-home"}, "", true},
                                         {{}, "1", true},
                                         {{}, "0", false},
                                         {{}, "", false}}) {
    SCOPED_TRACE(testing::PrintToString(row.args) + " TEST_KEEP_HOME=" + row.variable_value);
    g_scratch.clear();
    if (row.variable_value.empty()) {
      ::unsetenv("TEST_KEEP_HOME");
    } else {
      ::setenv("TEST_KEEP_HOME", row.variable_value.c_str(), 1);
    }
    std::vector<std::string> args = row.args;
    // Needed for the case that hangs until it is cancelled; the other cases end long before that.
    args.push_back("--timeout=1");
    std::vector<const char*> argv = make_argv(args);
    std::ostringstream out, err;
    const int status = harness::run(static_cast<int>(argv.size() - 1), argv.data(), scratch_cases(), out, err,
                                    {.keep_home_variable = "TEST_KEEP_HOME"});
    ::unsetenv("TEST_KEEP_HOME");
    EXPECT_EQ(status, 1);
    // Five cases leave six entries, as caught_inside notes an outer and an inner directory. A
    // smaller number would mean that a case never got as far as making its scratch.
    ASSERT_EQ(g_scratch.size(), 6u);
    for (const auto& [name, path] : g_scratch) {
      const bool kept = row.keeps && (name == "fails" || name == "times_out");
      EXPECT_EQ(std::filesystem::exists(path), kept) << name;
      EXPECT_EQ(contains(out.str(), "kept for inspection: " + path + "\n"), kept) << name << "\n" << out.str();
      // Clears away the directories that were kept, so the test leaves nothing behind. For a path
      // that is already gone this does nothing.
      std::filesystem::remove_all(path);
    }
    if (row.keeps) {
      EXPECT_TRUE(contains(out.str(), "---- fails ----\nbroken\nkept for inspection: " + g_scratch["fails"] + "\n"))
          << out.str();
    }
  }
}

// A bad value in the environment is handled like a bad option: status 2, a message naming the
// variable, and no report, as the case does not run.
TEST(KeepHome, TheVariableTakesOnlyOneOrZero) {
  ::setenv("TEST_KEEP_HOME", "yes", 1);
  std::vector<const char*> argv = make_argv({});
  std::ostringstream out, err;
  const int status = harness::run(1, argv.data(), {{"a", pass}}, out, err, {.keep_home_variable = "TEST_KEEP_HOME"});
  ::unsetenv("TEST_KEEP_HOME");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(contains(err.str(), "TEST_KEEP_HOME must be 1, 0 or empty, not 'yes'")) << err.str();
  EXPECT_EQ(out.str(), "");
}

// ---- JUnit -----------------------------------------------------------------------------------

struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<XmlElement> children;
};

// Parser state shared by the callbacks: a stack of the elements whose end tag has not come yet,
// and the root, which is set once the outermost element closes.
struct XmlParse {
  std::vector<XmlElement> open;
  std::optional<XmlElement> root;
};

// Parses with Expat, which rejects anything not well-formed (bad characters, bad UTF-8).
std::optional<XmlElement> parse_xml(const std::string& document, std::string& error) {
  // The callbacks are plain C functions without captures, so this object reaches them as Expat's
  // user data pointer. It lives on the stack, which is enough because parsing ends before the
  // function returns.
  XmlParse parse;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &parse);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        XmlElement element;
        element.name = name;
        // Expat passes names and values alternately in one array that ends with a null pointer,
        // hence the step of two.
        for (int i = 0; attributes[i] != nullptr; i += 2)
          element.attributes[attributes[i]] = attributes[i + 1];
        static_cast<XmlParse*>(data)->open.push_back(std::move(element));
      },
      [](void* data, const XML_Char*) {
        auto& p = *static_cast<XmlParse*>(data);
        // An element moves into its parent only when it closes, so it arrives with its text and
        // children complete. In testsuites > testsuite > testcase, the innermost is attached first
        // and testsuites becomes the root.
        XmlElement element = std::move(p.open.back());
        p.open.pop_back();
        if (p.open.empty()) {
          p.root = std::move(element);
        } else {
          p.open.back().children.push_back(std::move(element));
        }
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int length) {
    auto& p = *static_cast<XmlParse*>(data);
    // Expat may deliver one stretch of text in several pieces, for instance around character
    // references or line ends, so pieces are appended and not assigned.
    if (!p.open.empty()) p.open.back().text.append(s, static_cast<std::size_t>(length));
  });
  // XML_TRUE marks this as the last piece of input, so a document that breaks off in the middle is
  // an error too.
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) ==
                  XML_STATUS_OK;
  if (!ok) {
    // The error code and the line number belong to the parser, so they must be read before it is
    // freed.
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser));
  }
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return parse.root;
}

std::string temp_path(const std::string& name) {
  // The process id keeps two copies of this test program that run at the same time from using each
  // other's files.
  return testing::TempDir() + name + "." + std::to_string(::getpid());
}

// The first line exercises attribute escaping, the rest text escaping and the byte sequences
// that XML cannot hold: control characters, broken or overlong UTF-8, surrogates, U+FFFF.
const std::string kNastyMessage =
    "a<b & c>\"d\" 'e'\tf\x01g\rh ]]>\n"
    "\ttabbed \x1b[31mred\x1b[0m caf\xc3\xa9 \xf0\x9f\x98\x80\n"
    "bad: \xff \xc0\xaf \xed\xa0\x80 \xef\xbf\xbf end \xe2\x82";
// The tab and the carriage return must come back unchanged. XML readers turn a literal tab in an
// attribute into a space and a literal carriage return into a newline, so the report has to write
// them as character references. The control character 01 is not allowed in any form and becomes
// the four visible characters \x01.
const std::string kNastyFirstLineDecoded = "a<b & c>\"d\" 'e'\tf\\x01g\rh ]]>";
// As in JSON, each unusable byte gives one U+FFFD: FF one, C0 AF two, the surrogate three, the
// cut-off E2 82 at the end two. EF BF BF is correct UTF-8 for U+FFFF, but XML forbids that
// character, so its three bytes are replaced as well.
const std::string kNastyTextDecoded =
    kNastyFirstLineDecoded +
    "\n"
    "\ttabbed \\x1b[31mred\\x1b[0m caf\xc3\xa9 \xf0\x9f\x98\x80\n"
    "bad: \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
    "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
    "end \xef\xbf\xbd\xef\xbf\xbd";

void fail_nasty() { harness::fail(kNastyMessage); }
void pass_slowly() { std::this_thread::sleep_for(50ms); }

TEST(Junit, ReportIsWellFormedAndHoldsNamesTimesAndMessages) {
  const std::string path = temp_path("harness_junit.xml");
  // Only the cases that ran belong in the report.
  RunResult r =
      run_harness({"--junit=" + path, "--skip", "skipped"}, {{"slow_pass", pass_slowly},
                                                             {"nasty & <name>", fail_nasty},
                                                             {"skipped", pass},
                                                             {"a_pass", pass}});
  EXPECT_EQ(r.status, 1);
  const std::string document = testkit::read_file(path);
  // Removed before the first ASSERT, which returns from the test when it fails and would leave the
  // file behind.
  std::remove(path.c_str());

  std::string error;
  std::optional<XmlElement> root = parse_xml(document, error);
  ASSERT_TRUE(root) << error << "\n" << document;
  EXPECT_EQ(root->name, "testsuites");
  ASSERT_EQ(root->children.size(), 1u);
  const XmlElement& suite = root->children[0];
  EXPECT_EQ(suite.name, "testsuite");
  EXPECT_EQ(suite.attributes.at("name"), "prog");
  EXPECT_EQ(suite.attributes.at("tests"), "3");
  EXPECT_EQ(suite.attributes.at("failures"), "1");
  // The case that sleeps for 50 ms sets a lower bound for the suite's time as well as for its own,
  // further below.
  EXPECT_GE(std::stod(suite.attributes.at("time")), 0.05);

  std::vector<std::string> names;
  for (const XmlElement& c : suite.children) {
    EXPECT_EQ(c.name, "testcase");
    names.push_back(c.attributes.at("name"));
    EXPECT_EQ(c.attributes.at("classname"), "prog");
  }
  // Name order, although the cases were registered otherwise and may end in any order. The checks
  // by index that follow depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"a_pass", "nasty & <name>", "slow_pass"}));
  ASSERT_EQ(suite.children.size(), 3u);
  EXPECT_TRUE(suite.children[0].children.empty());
  EXPECT_GE(std::stod(suite.children[2].attributes.at("time")), 0.05);
  EXPECT_TRUE(suite.children[2].children.empty());

  const XmlElement& nasty = suite.children[1];
  ASSERT_EQ(nasty.children.size(), 1u);
  const XmlElement& failure = nasty.children[0];
  EXPECT_EQ(failure.name, "failure");
  // The attribute carries just the first line of the message, as a summary; the element's text
  // carries the whole of it.
  EXPECT_EQ(failure.attributes.at("message"), kNastyFirstLineDecoded);
  EXPECT_EQ(failure.text, kNastyTextDecoded);
  // The console keeps the message as it was.
  EXPECT_TRUE(contains(failures_section(r.out), kNastyMessage));
}

// ---- end to end, through a real program --------------------------------------------------------

struct ProgramRun {
  int wait_status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Sends the program's output to files and not to pipes: this loop only polls for the end, and with
// nobody reading, a full pipe would block the child. The file names are the same for each call, so
// calls must not overlap.
ProgramRun run_demo(const std::vector<std::string>& args) {
  const std::string out_path = temp_path("harness_demo.out");
  const std::string err_path = temp_path("harness_demo.err");
  ProgramRun run;
  const auto start = Clock::now();
  std::optional<process::Child> child;
  try {
    child = process::Command(HARNESS_DEMO_PATH)
                .args(args)
                .stdout_mode(process::Stdio::file(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600))
                .stderr_mode(process::Stdio::file(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600))
                .spawn();
  } catch (const process::SpawnError& e) {
    ADD_FAILURE() << e.what();
    // Leaves wait_status at -1, which exit_code() also turns into -1, so the caller's checks fail
    // without any output being read.
    return run;
  }
  std::optional<process::ExitStatus> status;
  // try_wait() gives an empty optional while the child runs. The loop ends with a status in either
  // case, from here or from the wait after the kill, so reading it afterwards is valid.
  for (const auto deadline = start + 30s; !(status = child->try_wait());) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "harness_demo still running after 30 s; killing it";
      child->kill();
      status = child->wait();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.wait_status = status->raw();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.out = testkit::read_file(out_path);
  run.err = testkit::read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

int exit_code(const ProgramRun& run) {
  // A program ended by a signal has no exit code, so -1 stands in for it and cannot equal an
  // expected status.
  return WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : -1;
}

TEST(EndToEnd, ListsTheRegisteredCases) {
  ProgramRun run = run_demo({"--list"});
  EXPECT_EQ(exit_code(run), 0) << run.err;
  EXPECT_EQ(run.out,
            "fail: test\nhang: test\npass: test\nsleep: test\nthrow_int: "
            "test\nthrow_runtime_error: test\n");
}

TEST(EndToEnd, UsageErrorNamesTheProgram) {
  ProgramRun run = run_demo({"--bogus"});
  EXPECT_EQ(exit_code(run), 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("harness_demo: unknown option '--bogus'\n")) << run.err;
}

TEST(EndToEnd, AHungCaseTimesOutAndTheProgramStillEnds) {
  const std::string junit = temp_path("harness_demo.xml");
  ProgramRun run = run_demo({"--timeout", "1", "--test-threads", "2", "--junit", junit});
  EXPECT_EQ(exit_code(run), 1) << run.wait_status << "\n" << run.err;
  // One second to the timeout plus the grace period for unwinding. The hanging case sleeps in an
  // endless loop, so the program can end only if it does not wait for that thread.
  EXPECT_LT(run.seconds, 8.0);
  EXPECT_EQ(outcomes(run.out),
            (std::map<std::string, std::string>{{"fail", "FAILED"},
                                                {"hang", "TIMED OUT"},
                                                {"pass", "ok"},
                                                {"sleep", "ok"},
                                                {"throw_int", "FAILED"},
                                                {"throw_runtime_error", "FAILED"}}));
  const std::string failures = failures_section(run.out);
  EXPECT_TRUE(contains(failures, "\n---- fail ----\nexpected 1, got 2\nin the second line\n"))
      << failures;
  EXPECT_TRUE(contains(failures, "\n---- hang ----\ntest timed out after 1 s\n")) << failures;
  EXPECT_TRUE(contains(failures, "\n---- throw_int ----\nunknown exception\n")) << failures;
  EXPECT_TRUE(contains(failures, "\n---- throw_runtime_error ----\nruntime trouble\n")) << failures;
  EXPECT_EQ(closing_line_without_time(closing_lines(run.out).first),
            "test result: FAILED. 2 passed; 4 failed; 0 filtered out");
  EXPECT_EQ(closing_lines(run.out).second, "2 passed, 4 failed");
  EXPECT_TRUE(contains(run.err, "test hang is still running")) << run.err;

  std::string error;
  std::optional<XmlElement> root = parse_xml(testkit::read_file(junit), error);
  std::remove(junit.c_str());
  ASSERT_TRUE(root) << error;
  ASSERT_EQ(root->children.size(), 1u);
  const XmlElement& suite = root->children[0];
  EXPECT_EQ(suite.attributes.at("name"), "harness_demo");
  EXPECT_EQ(suite.attributes.at("tests"), "6");
  // Three cases that threw and one that timed out: the report has no separate count for timeouts,
  // and the element's type attribute tells them apart.
  EXPECT_EQ(suite.attributes.at("failures"), "4");
  ASSERT_EQ(suite.children.size(), 6u);
  // Index 1 because the report is in name order: fail, hang, pass and so on.
  const XmlElement& hang = suite.children[1];
  EXPECT_EQ(hang.attributes.at("name"), "hang");
  ASSERT_EQ(hang.children.size(), 1u);
  EXPECT_EQ(hang.children[0].attributes.at("type"), "timeout");
  EXPECT_EQ(hang.children[0].attributes.at("message"), "test timed out after 1 s");
}

}  // namespace
