#include "app.h"

#include <unistd.h>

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

}  // namespace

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

namespace {

Command pelk_command() {
  Command pelk{"pelk", "pelk: local messaging between agent processes on one machine"};
  pelk.options = {{"--version", '\0', "", "Display program version information and exit"}};
  add_lifecycle_commands(pelk.subcommands);
  add_live_commands(pelk.subcommands);
  add_messaging_commands(pelk.subcommands);
  add_store_commands(pelk.subcommands);
  add_bridge_commands(pelk.subcommands);
  pelk.footer =
      "The state root is $QEV_HOME, else $HOME/.qev. Markers (READY:<id>, SENT:<target>, ...) and\n"
      "reports go to standard error; standard output carries only what scripts and the agent host read.\n"
      "Exit status: 0 done; 1 failed, the reason on standard error; 2 wrong command line or bad id;\n"
      "3 poll --timeout passed without a message; 128 + the signal's number for a poll ended by a\n"
      "signal. pelk <command> --help tells more.";
  return pelk;
}

}  // namespace

int run(int argc, char** argv) {
  const Command pelk = pelk_command();
  // For the shell completion and the man page's test, so neither can fall behind; not in help.
  if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
    std::fputs(command_list(pelk).c_str(), stdout);
    return 0;
  }
  try {
    ParsedLine parsed = parse_command_line(pelk, argc, argv);
    switch (parsed.ask) {
      case ParsedLine::Ask::Help:
        std::fputs(help_text(parsed.line.path()).c_str(), stdout);
        return 0;
      case ParsedLine::Ask::Version:
        std::printf("pelk %s\n", PELK_VERSION);
        return 0;
      case ParsedLine::Ask::Run:
        parsed.line.path().back()->run(parsed.line);
        return 0;
    }
  } catch (const UsageError& e) {
    note(std::string("pelk: ") + e.what());
    std::fputs(help_text(e.path()).c_str(), stderr);
    return static_cast<int>(Exit::Usage);
  } catch (const std::exception& e) {
    return failed(e);
  }
  return 0;
}

}  // namespace pelk::cli
