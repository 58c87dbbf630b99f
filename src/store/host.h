// The agent host process that runs a hook. A worker perch lives as long as it does: the hook's
// own parent is often a shell that the host starts for that one command and that ends with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/environment.h"
#include "store/files.h"

namespace pelk {

// CLAUDE_PID when it names a running ancestor of this process (the host sets it for its hooks);
// else this process's parent, or the parent's parent when the parent is a shell.
std::int64_t agent_host_pid(const Environment& environment);

// CLAUDE_PID when it names a running ancestor of this process: the host that runs it, for sure.
std::optional<std::int64_t> named_agent_host(const Environment& environment);

// A descriptor that becomes readable when the process `pid` ends (a pidfd); an empty one when
// the process is gone already or the kernel has no pidfds.
UniqueFd process_end_fd(std::int64_t pid);

// A process's parent and command name, read from /proc; std::nullopt when it is gone.
struct ProcessInfo {
  std::int64_t parent = 0;
  std::string name;
};
std::optional<ProcessInfo> process_info(std::int64_t pid);

}  // namespace pelk
