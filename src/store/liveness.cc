#include "liveness.h"

#include <signal.h>

#include <cerrno>
#include <fstream>

namespace pelk {

namespace {

std::int64_t pid_max() {
  static const std::int64_t value = [] {
    std::int64_t v = 0;
    std::ifstream in("/proc/sys/kernel/pid_max");
    if (in >> v && v > 1) return v;
    return std::int64_t{4194304};  // the kernel's upper bound for pid_max on 64-bit
  }();
  return value;
}

}  // namespace

bool pid_alive(std::optional<std::int64_t> pid) {
  if (!pid || *pid < 1 || *pid > pid_max()) return false;
  if (::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  return errno == EPERM;  // exists, owned by someone else
}

}  // namespace pelk
