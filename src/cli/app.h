// The command layer: each group of commands registers its commands, each of which adds a CLI11
// subcommand whose callback does the work through the store library.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace pelk::cli {

// Builds the command line and runs it. Returns the process exit status.
int run(int argc, char** argv);

// One line on standard error: the markers that callers look for ("READY:<id>", ...).
void marker(std::string_view text);
// A line on standard error meant for a person.
void note(std::string_view text);
// Reports what a command threw on standard error, one line; the exit status it stands for.
int failed(const std::exception& e);

// All of standard input, byte for byte.
std::string read_standard_input();

// The commands pelk knows, in the order help lists them, each with the function that adds it
// (and its options and subcommands) to the command line. run() builds only the command named on
// the line: building all of them costs more than most commands' own work.
class Commands {
 public:
  using Add = void (*)(CLI::App& app);
  struct Entry {
    std::string_view name;  // must be the name `add` gives the subcommand
    Add add;
  };

  void add(std::string_view name, Add adder) { entries_.push_back({name, adder}); }
  const Entry* find(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

void add_lifecycle_commands(Commands& commands);
void add_live_commands(Commands& commands);
void add_messaging_commands(Commands& commands);
void add_store_commands(Commands& commands);

// `pelk send|deliver <target> <from> [--deferred]` without building the whole command line: the
// exit status, or std::nullopt for any other command line (run() handles it). Building every
// command's parser costs a sender as much again as starting the process.
std::optional<int> run_send_directly(int argc, char** argv);

}  // namespace pelk::cli
