/*
 * Finds the process that stands for the agent host, by reading parent links and command names from
 * /proc. A pid named in the environment counts only if the walk up from this process meets it;
 * otherwise the choice falls on the parent or, past a shell, the grandparent. A pidfd then lets a
 * caller wait for that process to end.
 */
#include "store/host.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "store/error.h"
#include "store/files.h"

namespace pelk {

namespace {

bool is_shell(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kShells = {"sh",  "bash", "dash", "zsh",
                                                              "ksh", "mksh", "ash",  "busybox"};
  for (std::string_view shell : kShells) {
    if (name == shell) return true;
  }
  return false;
}

// The whole text must be one number of at least 1: "12x", "-5" and an empty text give nothing, as
// does the parent 0 of a process at the top of the tree.
std::optional<std::int64_t> parse_pid(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// The walk starts at the parent, so this process is not its own ancestor. Pid 1 is compared after
// the loop but never looked up.
bool is_ancestor(std::int64_t candidate) {
  std::int64_t pid = ::getppid();
  // A bounded walk: a process tree is shallow, and /proc may change under the walk.
  for (int depth = 0; depth < 256 && pid > 1; ++depth) {
    if (pid == candidate) return true;
    std::optional<ProcessInfo> info = process_info(pid);
    if (!info) return false;
    pid = info->parent;
  }
  return pid == candidate;
}

}  // namespace

std::optional<ProcessInfo> process_info(std::int64_t pid) {
  std::optional<std::string> stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const Error&) {
    return std::nullopt;  // ended while being read, or not ours to read
  }
  if (!stat) return std::nullopt;
  // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks and parentheses itself.
  std::size_t open = stat->find('(');
  std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat->size()) {
    return std::nullopt;
  }
  std::string_view rest(*stat);
  // For "7 (a) b) S 12 ..." the last ')' is at 7, so the rest starts at 11 with "12" and the name
  // is "a) b".
  rest.remove_prefix(close + 4);  // ") S "
  std::optional<std::int64_t> parent = parse_pid(rest.substr(0, rest.find(' ')));
  if (!parent) return std::nullopt;
  return ProcessInfo{*parent, stat->substr(open + 1, close - open - 1)};
}

std::optional<std::int64_t> named_agent_host(const Environment& environment) {
  if (!environment.host_pid) return std::nullopt;
  std::optional<std::int64_t> pid = parse_pid(*environment.host_pid);
  if (pid && is_ancestor(*pid)) return pid;
  return std::nullopt;
}

std::int64_t agent_host_pid(const Environment& environment) {
  if (std::optional<std::int64_t> named = named_agent_host(environment)) return *named;
  std::int64_t parent = ::getppid();
  std::optional<ProcessInfo> info = process_info(parent);
  // A shell whose parent is pid 1 has lost the process that started it, so the shell itself is
  // returned.
  if (info && is_shell(info->name) && info->parent > 1) return info->parent;
  return parent;
}

UniqueFd process_end_fd(std::int64_t pid) {
  // The range check keeps the cast to pid_t from turning a large number into another process's
  // pid.
  if (pid < 1 || pid > INT32_MAX) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

}  // namespace pelk
