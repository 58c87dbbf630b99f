// The commands that read and tend the whole store, one file each: list, the agent host's hooks
// (session-resume, cleanup-session, hook-subagent-start) and doctor.
#pragma once

#include <vector>

#include "app.h"

namespace pelk::cli {

Command list_command();
void add_session_commands(std::vector<Command>& commands);
Command doctor_command();

// Report commands print a line per perch; collect them and write once instead of a write per line.
void buffer_stderr();

}  // namespace pelk::cli
