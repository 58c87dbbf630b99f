// Running the cases: a pool of worker threads that take the cases in order, and the watchdog
// that fails the cases that run too long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/report.h"

namespace harness {

struct Schedule {
  std::vector<TestCase> cases;
  std::vector<std::size_t> order;  // the indices of `cases` in the order they start
  unsigned threads = 1;
  unsigned timeout_seconds = 0;  // 0: no limit
  bool keep_on_failure = false;
};

struct Ran {
  std::vector<Result> results;           // by index of the case
  std::vector<std::string> left_behind;  // timed-out cases still running when the run ended
  double seconds = 0;
};

// How long a timed-out case gets, after its hooks ran, to unwind before the run gives up on it.
// A killed child's wait returns in milliseconds; a case still stuck after this never will.
inline constexpr int kUnwindGraceSeconds = 3;

// Runs every case and reports each as it starts and as it ends. Returns when all are reported
// and every worker has ended or been given up on; `reporter` is not used after that.
Ran run_cases(Schedule schedule, Reporter& reporter);

// The order of `n` cases for a seed: the same seed gives the same order on every platform.
std::vector<std::size_t> shuffled_order(std::size_t n, std::uint64_t seed);

}  // namespace harness
