#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace bench {

process::Command pelk_command(const std::string& pelk, const fs::path& home) {
  process::Command command(pelk);
  command.env("HOME", home.string()).env("QEV_HOME", state_root(home).string()).env_remove("PELK_SESSION_ID");
  return command;
}

fs::path state_root(const fs::path& home) { return home / ".qev"; }

process::Child start_poller(const std::string& pelk, const fs::path& home, const std::string& id) {
  process::Child poller = pelk_command(pelk, home)
                              .args({"poll", id, "--setup"})
                              .stdin_mode(process::Stdio::Null)
                              .stdout_mode(process::Stdio::Piped)
                              .stderr_mode(process::Stdio::Null)
                              .spawn();
  const fs::path ready = state_root(home) / "pelkery" / id / "ready";
  for (int waited_ms = 0; !fs::exists(ready); ++waited_ms) {
    if (waited_ms == 5000) {
      poller.kill();
      poller.wait();
      throw std::runtime_error("pelk poll " + id + " --setup did not set its perch up within 5 s");
    }
    ::usleep(1000);
  }
  return poller;
}

double quantile(std::vector<double> sample, double q) {
  std::sort(sample.begin(), sample.end());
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
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

}  // namespace bench
