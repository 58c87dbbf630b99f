// The commands that read and tend the whole store, one file each: list, the agent host's hooks
// (session-resume, cleanup-session, hook-subagent-start) and doctor.
#pragma once

#include <CLI/CLI.hpp>

#include "app.h"

namespace pelk::cli {

void add_list_command(CLI::App& app);
void add_session_commands(Commands& commands);
void add_doctor_command(CLI::App& app);

// Report commands print a line per perch; collect them and write once instead of a write per line.
void buffer_stderr();

}  // namespace pelk::cli
