#include "app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "error.h"

#ifndef PELK_VERSION
#define PELK_VERSION "0.0.0"
#endif

namespace pelk::cli {

namespace {

void write_stderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The help of the innermost command on the line, its usage line naming the whole command
// ("Usage: pelk live signoff").
std::string chosen_help(const CLI::App& app) {
  const CLI::App* shown = &app;
  std::string parents;
  for (auto chosen = app.get_subcommands(); !chosen.empty(); chosen = shown->get_subcommands()) {
    parents += (parents.empty() ? "" : " ") + shown->get_name();
    shown = chosen.front();
  }
  return shown->help(parents);
}

// One line per command: its path, then its options ("list --verbose -v --all -a --json"). For the
// shell completion and the man page's test, so neither can fall behind; not in help.
void print_command_list(const CLI::App& app, const std::string& parents) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    const std::string path = parents + (parents.empty() ? "" : " ") + sub->get_name();
    std::string line = path;
    for (const CLI::Option* option : sub->get_options()) {
      if (option == sub->get_help_ptr()) continue;
      for (const std::string& name : option->get_lnames()) line += " --" + name;
      for (const std::string& name : option->get_snames()) line += " -" + name;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    print_command_list(*sub, path);
  }
}

}  // namespace

const Commands::Entry* Commands::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void marker(std::string_view text) { write_stderr(text); }

int failed(const std::exception& e) {
  note(std::string("pelk: ") + e.what());
  const auto* error = dynamic_cast<const Error*>(&e);
  return static_cast<int>(error ? error->exit() : Exit::Failure);
}
void note(std::string_view text) { write_stderr(text); }

std::string read_standard_input() {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(errno_text("cannot read standard input", errno));
    }
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

int run(int argc, char** argv) {
  Commands commands;
  add_lifecycle_commands(commands);
  add_live_commands(commands);
  add_messaging_commands(commands);
  add_store_commands(commands);

  const std::string_view first = argc > 1 ? argv[1] : "";
  const Commands::Entry* chosen = commands.find(first);
  CLI::App app{"pelk: local messaging between agent processes on one machine", "pelk"};
  app.require_subcommand(1);
  app.fallthrough(false);
  if (chosen) {
    // Past the command's name only its own options count, so the others need not exist.
    chosen->add(app);
  } else {
    // Help, --version and every usage error before a command show the whole command line.
    app.set_version_flag("--version", std::string("pelk ") + PELK_VERSION);
    for (const Commands::Entry& entry : commands.entries()) entry.add(app);
  }
  // Set after the commands are added, which would otherwise inherit it.
  app.footer(
      "The state root is $QEV_HOME, else $HOME/.qev. Markers (READY:<id>, SENT:<target>, ...) and\n"
      "reports go to standard error; standard output carries only what scripts and the agent host read.\n"
      "Exit status: 0 done; 1 failed, the reason on standard error; 2 wrong command line or bad id;\n"
      "3 poll --timeout passed without a message; 128 + the signal's number for a poll ended by a\n"
      "signal. pelk <command> --help tells more.");
  if (argc == 2 && first == "--list-commands") {
    print_command_list(app, "");
    return 0;
  }

  try {
    if (!chosen && argc > 1 && argv[1][0] != '-') {
      throw CLI::ValidationError(std::string("unknown command '") + argv[1] + "'");
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(chosen_help(app).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("pelk %s\n", PELK_VERSION);
    return 0;
  } catch (const CLI::ParseError& e) {
    note(std::string("pelk: ") + e.what());
    std::fputs(chosen_help(app).c_str(), stderr);
    return static_cast<int>(Exit::Usage);
  } catch (const std::exception& e) {
    return failed(e);
  }
  return 0;
}

}  // namespace pelk::cli
