// harness::run: the cases it accepts, what the selection leaves out, the exit status, and a real
// program built on the runner, end to end.
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/harness_testing.h"
#include "process/process.h"
#include "testkit/read_file.h"

namespace {

using namespace std::chrono_literals;
using namespace harness_testing;

TEST(Registry, RunRejectsDuplicateAndEmptyCases) {
  // The two equal names are not adjacent, so this passes only if duplicates are found across the
  // whole list.
  EXPECT_THROW(run_harness({}, {{"same", pass}, {"other", pass}, {"same", pass}}), std::invalid_argument);
  EXPECT_THROW(run_harness({}, {{"no_function", nullptr}}), std::invalid_argument);
}

TEST(CommandLine, SelectionDecidesWhatRunsAndTheFilteredOutCount) {
  // The counter is global and other tests may have raised it, so it starts from zero here.
  g_runs = 0;
  RunResult r = run_harness({"alpha", "--skip", "alpha_beta"}, selection_cases());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(outcomes(r.out), (std::map<std::string, std::string>{{"alpha", "ok"}}));
  // Four cases come in and one runs. The skipped alpha_beta counts as filtered out just like the
  // cases the filter never matched, which makes 3.
  EXPECT_EQ(closing_line_without_time(closing_lines(r.out).first),
            "test result: ok. 1 passed; 0 failed; 3 filtered out");
}

// The seven mixed cases include failing ones, so status 0 shows that cases left out have no say in
// the result. Selecting nothing is also a success: 0 passed, 0 failed and all 7 filtered out.
TEST(Results, AllPassingAndNoneSelectedExitZero) {
  RunResult all = run_harness({"pass"}, mixed_cases());
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(failures_section(all.out), "");
  EXPECT_EQ(closing_line_without_time(closing_lines(all.out).first),
            "test result: ok. 3 passed; 0 failed; 4 filtered out");
  EXPECT_EQ(closing_lines(all.out).second, "3 passed, 0 failed");

  RunResult none = run_harness({"no_such_case"}, mixed_cases());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(lines_of(none.out).front(), "running 0 tests");
  EXPECT_EQ(closing_line_without_time(closing_lines(none.out).first),
            "test result: ok. 0 passed; 0 failed; 7 filtered out");
  EXPECT_EQ(closing_lines(none.out).second, "0 passed, 0 failed");
}

struct ProgramRun {
  // The raw status as wait() reports it, to be read through exit_code(). It stays -1 if the
  // program could not be started.
  int wait_status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs the demo program to its end and collects its output. The output goes to files instead of
// pipes, so the child can't block on a full pipe while this function only polls for its exit. A
// failed spawn is recorded as a test failure and returns the default ProgramRun, which the
// caller's own checks then reject.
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
    return run;
  }
  std::optional<process::ExitStatus> status;
  // Polling with try_wait() lets the loop keep a deadline, which a blocking wait would not. The 30
  // s limit is far above what a healthy run takes and only stops a broken runner from hanging the
  // whole test program.
  for (const auto deadline = start + 30s; !(status = child->try_wait());) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "harness_demo still running after 30 s; killing it";
      child->kill();
      // The wait after the kill reaps the child and gives a status to decode, so status is set on
      // every way out of the loop.
      status = child->wait();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Read only after the child has ended, so the files below hold all that it wrote itself.
  run.wait_status = status->raw();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.out = testkit::read_file(out_path);
  run.err = testkit::read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

// Gives -1 for a program ended by a signal, and also for the initial wait_status of -1, whose low
// bits do not read as a normal exit. No expected exit code can match either by accident.
int exit_code(const ProgramRun& run) { return WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : -1; }

TEST(EndToEnd, ListsTheRegisteredCases) {
  ProgramRun run = run_demo({"--list"});
  EXPECT_EQ(exit_code(run), 0) << run.err;
  // Sorted by name and without a "running" line, since a listing returns before any reporter is
  // created.
  EXPECT_EQ(run.out,
            "fail: test\nhang: test\npass: test\nsleep: test\nthrow_int: "
            "test\nthrow_runtime_error: test\n");
}

TEST(EndToEnd, UsageErrorNamesTheProgram) {
  ProgramRun run = run_demo({"--bogus"});
  EXPECT_EQ(exit_code(run), 2);
  EXPECT_EQ(run.out, "");
  // The prefix is the last part of the path the program was started with, not the full path.
  EXPECT_TRUE(run.err.starts_with("harness_demo: unknown option '--bogus'\n")) << run.err;
}

// Covers the whole path of a timeout: the watchdog fails the hung case, the other worker and a
// replacement finish the rest, and the process exits although one thread never returned. The same
// outcome must then appear on the console, on stderr and in the JUnit file.
TEST(EndToEnd, AHungCaseTimesOutAndTheProgramStillEnds) {
  const std::string junit = temp_path("harness_demo.xml");
  ProgramRun run = run_demo({"--timeout", "1", "--test-threads", "2", "--junit", junit});
  EXPECT_EQ(exit_code(run), 1) << run.wait_status << "\n" << run.err;
  // One second to the timeout and three of grace make about 4 s, so 8 s leaves room for a slow
  // machine yet still catches a program that waits for the hung thread.
  EXPECT_LT(run.seconds, 8.0);
  EXPECT_EQ(outcomes(run.out), (std::map<std::string, std::string>{{"fail", "FAILED"},
                                                                   {"hang", "TIMED OUT"},
                                                                   {"pass", "ok"},
                                                                   {"sleep", "ok"},
                                                                   {"throw_int", "FAILED"},
                                                                   {"throw_runtime_error", "FAILED"}}));
  const std::string failures = failures_section(run.out);
  EXPECT_TRUE(contains(failures, "\n---- fail ----\nexpected 1, got 2\nin the second line\n")) << failures;
  EXPECT_TRUE(contains(failures, "\n---- hang ----\ntest timed out after 1 s\n")) << failures;
  EXPECT_TRUE(contains(failures, "\n---- throw_int ----\nunknown exception\n")) << failures;
  EXPECT_TRUE(contains(failures, "\n---- throw_runtime_error ----\nruntime trouble\n")) << failures;
  // The four failures are fail, hang and the two throwing cases: a timeout counts as a failure.
  EXPECT_EQ(closing_line_without_time(closing_lines(run.out).first),
            "test result: FAILED. 2 passed; 4 failed; 0 filtered out");
  EXPECT_EQ(closing_lines(run.out).second, "2 passed, 4 failed");
  EXPECT_TRUE(contains(run.err, "test hang is still running")) << run.err;

  std::string error;
  std::optional<XmlElement> root = parse_xml(testkit::read_file(junit), error);
  // Removed before the assertions, which may leave the test early.
  std::remove(junit.c_str());
  ASSERT_TRUE(root) << error;
  ASSERT_EQ(root->children.size(), 1u);
  const XmlElement& suite = root->children[0];
  EXPECT_EQ(suite.attributes.at("name"), "harness_demo");
  EXPECT_EQ(suite.attributes.at("tests"), "6");
  EXPECT_EQ(suite.attributes.at("failures"), "4");
  ASSERT_EQ(suite.children.size(), 6u);
  // Suite children are in name order, not in the order they finished, so hang comes second, right
  // after fail.
  const XmlElement& hang = suite.children[1];
  EXPECT_EQ(hang.attributes.at("name"), "hang");
  ASSERT_EQ(hang.children.size(), 1u);
  EXPECT_EQ(hang.children[0].attributes.at("type"), "timeout");
  EXPECT_EQ(hang.children[0].attributes.at("message"), "test timed out after 1 s");
}

}  // namespace
