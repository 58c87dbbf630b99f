/*
 * Passes run events on to the added reporters in the order they were added, and derives the totals
 * and formatted times that reports use.
 */
#include "harness/report.h"

#include <cstdio>

namespace harness {

void Reporters::run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) {
  for (auto& r : all_) r->run_started(count, shuffle_seed);
}

void Reporters::case_started(const std::string& name) {
  for (auto& r : all_) r->case_started(name);
}

void Reporters::case_ended(const std::string& name, const Result& result) {
  for (auto& r : all_) r->case_ended(name, result);
}

void Reporters::run_ended(const Summary& summary) {
  for (auto& r : all_) r->run_ended(summary);
}

// Time-outs count with failures, and the stored indices refer to positions in results. No results
// at all gives status 0.
Conclusion conclude(const std::vector<Result>& results) {
  Conclusion conclusion;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].outcome == Outcome::Passed) {
      ++conclusion.passed;
    } else {
      conclusion.not_passed.push_back(i);
    }
  }
  conclusion.exit_status = conclusion.not_passed.empty() ? 0 : 1;
  return conclusion;
}

// Rounds to the given decimals: 1.5 with 3 gives "1.500".
std::string format_seconds(double seconds, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, seconds);
  return buffer;
}

}  // namespace harness
