// `pelk live start`: `pelk live run` detached, in a session and process group of its own and
// holding none of the caller's descriptors (so that it outlives the Bash tool's shell, a
// Monitor's end and the caller, and the Bash tool sees the start end); what it prints is passed
// on until its marker says that the Psyche runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.h"

namespace pelk::live {

// Starts `program` with `args` so; its standard error is piped back, the rest is /dev/null.
// Throws pelk::Error.
process::Child start_detached(const std::string& program, const std::vector<std::string>& args);

enum class StartEnd { Marked, Ended, TimedOut };

// Hands each whole line that `fd` gives to `line` as it comes, the line `marker` included, until
// that line, the end of the output (what is left of a last line is handed over too) or
// `deadline`.
StartEnd await_marker(int fd, std::string_view marker, process::Deadline deadline,
                      const std::function<void(std::string_view)>& line);

}  // namespace pelk::live
