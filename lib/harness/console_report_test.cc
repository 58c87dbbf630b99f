// The console report: a line per case, the failures in full, the counts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness_testing.h"

namespace {

using namespace harness_testing;

TEST(Results, FailuresAreReportedInFullWithoutAffectingOtherCases) {
  // A single worker makes the order of the result lines predictable; with more, they would come in
  // the order in which cases end.
  RunResult r = run_harness({"--test-threads", "1"}, mixed_cases());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(r.out).front(), "running 7 tests");

  // One worker takes the cases in byte order.
  std::vector<std::string> order;
  for (const ResultLine& line : result_lines(r.out)) order.push_back(line.name + " " + line.outcome);
  // Upper-case letters sort before lower-case ones in byte order, so B_upper_pass comes before
  // a_pass.
  EXPECT_EQ(order,
            (std::vector<std::string>{"B_upper_pass ok", "a_pass ok", "fail_multiline FAILED", "long_message FAILED",
                                      "throws_int FAILED", "throws_runtime_error FAILED", "z_pass ok"}));

  // The thrown int has no what(), so its text is the fixed "unknown exception".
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
  // The elapsed time varies from run to run, so it is cut off before comparing. The 3 passed and 4
  // failed add up to the 7 announced.
  EXPECT_EQ(closing_line_without_time(closing), "test result: FAILED. 3 passed; 4 failed; 0 filtered out");
  EXPECT_EQ(counts, "3 passed, 4 failed");
}

}  // namespace
