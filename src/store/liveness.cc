#include "store/liveness.h"

#include <signal.h>

#include <cerrno>
#include <charconv>

#include "store/files.h"

namespace pelk {

namespace {

std::int64_t pid_max() {
  static const std::int64_t value = [] {
    // Read without a stream: the first stream of a process sets up the C++ locales, which costs
    // more than the rest of a listing.
    std::int64_t v = 0;
    std::optional<std::string> text;
    try {
      text = read_file("/proc/sys/kernel/pid_max");
    } catch (const std::exception&) {
      // unreadable /proc: the kernel's bound below
    }
    if (text && std::from_chars(text->data(), text->data() + text->size(), v).ec == std::errc() && v > 1) return v;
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
