/*
 * Picks quantiles by sorting a copy of the sample, and scans a process's status file in /proc for
 * its memory high-water mark.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace bench {

double quantile(std::vector<double> sample, double q) {
  std::sort(sample.begin(), sample.end());
  // Four values and q = 0.5 give rank 2, the lower middle one, not a mean; q = 0 is clamped up to
  // rank 1.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sample.size())));
  return sample[std::clamp<std::size_t>(rank, 1, sample.size()) - 1];
}

double median(std::vector<double> sample) { return quantile(std::move(sample), 0.5); }

long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
    // Skips the rest of the line, so the next word read is a key.
    status.ignore(1 << 16, '\n');
  }
  // Also reached when the process is gone: the open fails, and so does the first read.
  return -1;
}

}  // namespace bench
