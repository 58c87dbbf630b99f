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

bool has_subcommand(CLI::App& app, const std::string& name) {
  auto all = app.get_subcommands([](CLI::App*) { return true; });
  return std::any_of(all.begin(), all.end(), [&](CLI::App* sub) { return sub->check_name(name); });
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

}  // namespace

void marker(std::string_view text) { write_stderr(text); }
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
  CLI::App app{"pelk: local messaging between agent processes on one machine", "pelk"};
  app.set_version_flag("--version", std::string("pelk ") + PELK_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);
  add_lifecycle_commands(app);
  add_live_commands(app);
  add_messaging_commands(app);
  add_store_commands(app);
  // Set after the commands are added, which would otherwise inherit it.
  app.footer(
      "The state root is $QEV_HOME, else $HOME/.qev. Markers (READY:<id>, SENT:<target>, ...) and\n"
      "reports go to standard error; standard output carries only what scripts and the agent host read.\n"
      "Exit status: 0 done; 1 failed, the reason on standard error; 2 wrong command line or bad id;\n"
      "128 + the signal's number for a poll ended by a signal. pelk <command> --help tells more.");

  try {
    if (argc > 1 && argv[1][0] != '-' && !has_subcommand(app, argv[1])) {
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
  } catch (const Error& e) {
    note(std::string("pelk: ") + e.what());
    return static_cast<int>(e.exit());
  } catch (const std::exception& e) {
    note(std::string("pelk: ") + e.what());
    return static_cast<int>(Exit::Failure);
  }
  return 0;
}

}  // namespace pelk::cli
