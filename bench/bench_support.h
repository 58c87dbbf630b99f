// What the benchmarks share: pelk commands pointed at a scratch home (testkit::ScratchDir),
// quantiles of a sample and the peak memory of a running process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace bench {

namespace fs = std::filesystem;

// `pelk` with HOME at `home` and the state root at <home>/.qev, and without a session of the
// caller's own.
process::Command pelk_command(const std::string& pelk, const fs::path& home);

// The state root of pelk_command(pelk, home).
fs::path state_root(const fs::path& home);

// `pelk poll <id> --setup` at `home` with its standard output piped, returned once its perch is
// set up (from then on no message sent to it can be missed). Throws, the poller killed, when
// that takes longer than 5 s.
process::Child start_poller(const std::string& pelk, const fs::path& home, const std::string& id);

// The value below which the fraction `q` of `sample` lies (nearest rank); `sample` non-empty.
double quantile(std::vector<double> sample, double q);
double median(std::vector<double> sample);

// The peak resident memory so far of the running process `pid` (VmHWM), in KiB; -1 if unknown.
long peak_rss_kib(pid_t pid);

}  // namespace bench
