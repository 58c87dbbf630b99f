// What the benchmarks share: a scratch state root, pelk commands pointed at it, quantiles of a
// sample and the peak memory of a running process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace bench {

namespace fs = std::filesystem;

// A fresh directory below $TMPDIR (else /tmp), removed with everything in it when released.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
