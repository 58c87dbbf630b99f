// What a run comes to: the counts and the exit status that every report and run() read.
#include "harness/report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using harness::Outcome;

// Each row is turned into results in which only the outcome is set, so the conclusion checked here
// comes from the outcomes alone, with no message or duration involved.
TEST(Conclusion, EveryCaseThatDidNotPassCountsAsFailedAndFailsTheRun) {
  struct Row {
    std::string name;
    std::vector<Outcome> outcomes;
    std::size_t passed;
    // Positions in outcomes, counted from 0 and in ascending order.
    std::vector<std::size_t> not_passed;
    int exit_status;
  };
  // In the last row the single pass sits at index 1, so passed is 1, not_passed is 0, 2, 3 and the
  // exit status is 1.
  const std::vector<Row> rows = {
      {"no case ran", {}, 0, {}, 0},
      {"all passed", {Outcome::Passed, Outcome::Passed}, 2, {}, 0},
      {"a timeout is a failure", {Outcome::Passed, Outcome::TimedOut}, 1, {1}, 1},
      {"mixed, in order", {Outcome::Failed, Outcome::Passed, Outcome::TimedOut, Outcome::Failed}, 1, {0, 2, 3}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<harness::Result> results;
    for (Outcome outcome : row.outcomes) {
      harness::Result result;
      result.outcome = outcome;
      results.push_back(result);
    }
    const harness::Conclusion conclusion = harness::conclude(results);
    EXPECT_EQ(conclusion.passed, row.passed);
    EXPECT_EQ(conclusion.not_passed, row.not_passed);
    EXPECT_EQ(conclusion.exit_status, row.exit_status);
  }
}

}  // namespace
