// Whether the process named by a record still runs.
#pragma once

#include <cstdint>
#include <optional>

namespace pelk {

// Only pids from 1 to the system's pid maximum are checked; 0 and negative values are never
// passed to kill(2), where they would address a process group or every process.
bool pid_alive(std::optional<std::int64_t> pid);

}  // namespace pelk
