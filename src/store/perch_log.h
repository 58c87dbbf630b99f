// A perch's log (watch.log in its directory): what a watch has to say where its standard error
// must stay quiet. Under the agent host a Monitor whose command wrote to standard error is
// reported as one that may have failed, so a watch that is well keeps its markers and notes here.
// Each line carries the time and the writer's pid; the log keeps about its last 64 KB, the older
// half in watch.log.1.
#pragma once

#include <string_view>

#include "store/state_root.h"

namespace pelk {

inline constexpr std::size_t kPerchLogSize = 64 * 1024;

// Appends one line. Throws pelk::Error.
void append_perch_log(const PerchPaths& paths, std::string_view text);

}  // namespace pelk
