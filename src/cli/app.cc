#include "app.h"

#include <unistd.h>

#include <algorithm>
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

}  // namespace

void marker(std::string_view text) { write_stderr(text); }
void note(std::string_view text) { write_stderr(text); }

int run(int argc, char** argv) {
  CLI::App app{"pelk: local messaging between agent processes on one machine", "pelk"};
  app.set_version_flag("--version", std::string("pelk ") + PELK_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);
  add_lifecycle_commands(app);
  add_live_commands(app);
  add_messaging_commands(app);
  add_store_commands(app);

  try {
    if (argc > 1 && argv[1][0] != '-' && !has_subcommand(app, argv[1])) {
      throw CLI::ValidationError(std::string("unknown command '") + argv[1] + "'");
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* shown = &app;
    for (const CLI::App* sub = &app; sub;) {
      auto chosen = sub->get_subcommands();
      if (chosen.empty()) break;
      shown = sub = chosen.front();
    }
    std::fputs(shown->help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("pelk %s\n", PELK_VERSION);
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* shown = &app;
    for (const CLI::App* sub = &app; sub;) {
      auto chosen = sub->get_subcommands();
      if (chosen.empty()) break;
      shown = sub = chosen.front();
    }
    note(std::string("pelk: ") + e.what());
    std::fputs(shown->help().c_str(), stderr);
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
