// The command layer: each group of commands describes its commands, whose `run` does the work
// through the store library.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace pelk::cli {

// Reads the command line and runs it. Returns the process exit status.
int run(int argc, char** argv);

// One line on standard error: the markers that callers look for ("READY:<id>", ...).
void marker(std::string_view text);
// A line on standard error meant for a person.
void note(std::string_view text);
// Reports what a command threw on standard error, one line; the exit status it stands for.
int failed(const std::exception& e);

// All of standard input, byte for byte.
std::string read_standard_input();

// The commands pelk knows, each group appending its own in the order help lists them.
void add_bridge_commands(std::vector<Command>& commands);
void add_lifecycle_commands(std::vector<Command>& commands);
void add_live_commands(std::vector<Command>& commands);
void add_messaging_commands(std::vector<Command>& commands);
void add_store_commands(std::vector<Command>& commands);

// `pelk send|deliver <target> <from> [--deferred]` without building the whole command line: the
// exit status, or std::nullopt for any other command line (run() handles it).
std::optional<int> run_send_directly(int argc, char** argv);

}  // namespace pelk::cli
