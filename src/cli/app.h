// The command layer: each group of commands adds its subcommands to the CLI11 app; the
// subcommand callbacks do the work through the store library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace pelk::cli {

// Builds the whole command line and runs it. Returns the process exit status.
int run(int argc, char** argv);

// One line on standard error: the markers that callers look for ("READY:<id>", ...).
void marker(std::string_view text);
// A line on standard error meant for a person.
void note(std::string_view text);
// All of standard input, byte for byte.
std::string read_standard_input();

void add_lifecycle_commands(CLI::App& app);
void add_live_commands(CLI::App& app);
void add_messaging_commands(CLI::App& app);

// `pelk send|deliver <target> <from> [--deferred]` without building the whole command line: the
// exit status, or std::nullopt for any other command line (run() handles it). Building every
// command's parser costs a sender as much again as starting the process.
std::optional<int> run_send_directly(int argc, char** argv);
void add_store_commands(CLI::App& app);

}  // namespace pelk::cli
