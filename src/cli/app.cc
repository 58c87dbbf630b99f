/*
 * Builds the tree of commands and runs one command line over it. run() answers the hidden listing
 * first, then acts on what the parser found: help, the version or a command. A command reports
 * failure by throwing, and the handlers here turn that into the message and the exit status.
 */
#include "cli/app.h"

#include <string>

#include "store/error.h"

#ifndef PELK_VERSION
// Used when the build does not define the version.
#define PELK_VERSION "0.0.0"
#endif

namespace pelk::cli {

namespace {

Command pelk_command() {
  Command pelk{"pelk", "pelk: local messaging between agent processes on one machine"};
  pelk.options = {{"--version", '\0', "", "Display program version information and exit"}};
  for (auto add : {add_lifecycle_commands, add_live_commands, add_send_commands, add_poll_commands, add_watch_commands,
                   add_list_commands, add_session_commands, add_doctor_commands, add_bridge_commands}) {
    add(pelk.subcommands);
  }
  pelk.footer =
      "The state root is $QEV_HOME, else $HOME/.qev. Markers (READY:<id>, SENT:<target>, ...) and\n"
      "reports go to standard error; standard output carries only what scripts and the agent host read.\n"
      "Exit status: 0 done; 1 failed, the reason on standard error; 2 wrong command line or bad id;\n"
      "3 poll --timeout (or live directive --timeout) passed first; 128 + the signal's number for a\n"
      "poll, a watch or a live run ended by a signal. pelk <command> --help tells more.";
  return pelk;
}

}  // namespace

int run(Context& context, int argc, char** argv) {
  const Command pelk = pelk_command();
  // For the shell completion and the man page's test, so neither can fall behind; not in help.
  if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
    context.out(command_list(pelk));
    return 0;
  }
  try {
    ParsedLine parsed = parse_command_line(pelk, argc, argv);
    switch (parsed.ask) {
      case ParsedLine::Ask::Help:
        context.out(help_text(parsed.line.path()));
        return 0;
      case ParsedLine::Ask::Version:
        context.out(std::string("pelk ") + PELK_VERSION + "\n");
        return 0;
      case ParsedLine::Ask::Run:
        // The last command of the path is the one to run: signoff for "pelk live signoff".
        parsed.line.path().back()->run(context, parsed.line);
        return 0;
    }
  } catch (const UsageError& e) {
    // Comes before the general handler so that a bad line also gets the help of the command it
    // reached.
    context.note(std::string("pelk: ") + e.what());
    context.err(help_text(e.path()));
    return static_cast<int>(Exit::Usage);
  } catch (const std::exception& e) {
    return context.failed(e);
  }
  return 0;
}

}  // namespace pelk::cli
