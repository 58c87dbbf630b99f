// The command line: the selection, usage errors, the help and the --keep-home variable.
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/harness_testing.h"

namespace {

using namespace harness_testing;

// Runs each argument list with --list over the same cases and compares the whole output, so both
// the selection and its order are checked.
TEST(CommandLine, FiltersExactAndSkipSelectCases) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> listed;
  };
  // "alpha" as a substring also selects alpha_beta, but with --exact only alpha, wherever the flag
  // stands. Several filters widen the selection and several skips narrow it. After "--", "--exact"
  // is an ordinary filter that matches no name.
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
    // The counter is global and shared by the tests, so it is reset before every run.
    g_runs = 0;
    RunResult r = run_harness(
        [&] {
          std::vector<std::string> args = row.args;
          // --list goes to the front because in the rows containing "--" it would become a filter
          // if appended.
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

TEST(CommandLine, UsageErrorsExitTwoBeforeRunningAnything) {
  struct Row {
    std::vector<std::string> args;
    std::string in_message;
  };
  // 99999999999 does not fit the 32-bit unsigned timeout, and 18446744073709551616 is 2^64, one
  // more than the largest seed. "0" threads is a proper number that fails only the minimum, hence
  // its different message. The --junit path in a missing directory passes parse_options, so that
  // row shows the file is tried before any case runs. The row with "alpha" puts the bad option
  // last, after valid arguments.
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
      {{"--junit", "/nonexistent-dir/report.xml"}, "cannot write the JUnit report to '/nonexistent-dir/report.xml'"},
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
    // --list is absent here, so a run that went ahead despite the error would show up in g_runs.
    RunResult r = run_harness(row.args, selection_cases());
    EXPECT_EQ(r.status, 2);
    // Usage errors go to the error stream alone, which keeps the report stream empty for whatever
    // reads it.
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
    // The filter ahead of the flag would select cases, so this also shows that help takes
    // precedence over running them.
    RunResult r = run_harness({"alpha", flag}, selection_cases());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: prog [OPTIONS] [FILTERS...]\n")) << r.out;
    // A new option belongs in this list too, or its absence from the help goes unnoticed.
    for (const char* option : {"--exact", "--skip", "--test-threads", "--timeout", "--list", "--junit", "--format",
                               "--shuffle", "--shuffle-seed", "--keep-home"}) {
      EXPECT_TRUE(contains(r.out, option)) << option;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(g_runs, 0);
  }
}

TEST(KeepHome, TheVariableTakesOnlyOneOrZero) {
  ::setenv("TEST_KEEP_HOME", "yes", 1);
  std::vector<const char*> argv = make_argv({});
  std::ostringstream out, err;
  // Calls harness::run directly because run_harness has no parameter for the variable's name. The
  // argument count of 1 covers just the program name, so the error can only come from the
  // environment. The variable is unset again before the checks, so that later tests in this
  // process do not see it.
  const int status = harness::run(1, argv.data(), {{"a", pass}}, out, err, {.keep_home_variable = "TEST_KEEP_HOME"});
  ::unsetenv("TEST_KEEP_HOME");
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(contains(err.str(), "TEST_KEEP_HOME must be 1, 0 or empty, not 'yes'")) << err.str();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
