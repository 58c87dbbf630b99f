// The command layer: each group of commands describes its commands, whose `run` reads its line,
// calls the store library and prints what came of it.
#pragma once

#include <optional>
#include <vector>

#include "cli/command_line.h"
#include "cli/context.h"

namespace pelk::cli {

// Reads the command line and runs it over `context`. Returns the process exit status.
int run(Context& context, int argc, char** argv);

// `pelk send|deliver <target> <from> [--deferred]` without building the whole command line: the
// exit status, or std::nullopt for any other command line (run() handles it).
std::optional<int> run_send_directly(Context& context, int argc, char** argv);

// The groups of commands, each appending its own in the order help lists them.
void add_lifecycle_commands(std::vector<Command>& commands);
void add_live_commands(std::vector<Command>& commands);
void add_send_commands(std::vector<Command>& commands);
void add_poll_commands(std::vector<Command>& commands);
void add_watch_commands(std::vector<Command>& commands);
void add_list_commands(std::vector<Command>& commands);
void add_session_commands(std::vector<Command>& commands);
void add_doctor_commands(std::vector<Command>& commands);
void add_bridge_commands(std::vector<Command>& commands);

}  // namespace pelk::cli
