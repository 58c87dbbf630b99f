// What the benchmarks share beside the scratch home of tests/support: quantiles of a sample and
// the peak memory of a running process.
#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

// The value below which the fraction `q` of `sample` lies (nearest rank); `sample` non-empty.
double quantile(std::vector<double> sample, double q);
double median(std::vector<double> sample);

// The peak resident memory so far of the running process `pid` (VmHWM), in KiB; -1 if unknown.
long peak_rss_kib(pid_t pid);

}  // namespace bench
