// setup and stop: bringing a perch into service and taking it out.
#include <unistd.h>

#include <memory>
#include <string>

#include "app.h"
#include "error.h"
#include "ids.h"
#include "perch.h"
#include "poller_lock.h"
#include "session.h"

namespace pelk::cli {

namespace {

void add_setup_command(CLI::App& app) {
  auto id = std::make_shared<std::string>();
  CLI::App* setup = app.add_subcommand("setup", "Create or revive a perch for the calling process");
  setup->add_option("id", *id, "Perch id")->required();
  setup->callback([id] {
    validate_id(*id, "perch id");
    std::optional<std::string> session = session_from_environment();
    Store store = Store::from_environment();
    // The perch belongs to whoever ran pelk, not to this short-lived process.
    Perch perch = setup_for_session(store, *id, ::getppid(), session);
    marker("READY:" + *id);
    // Not refused (the suite's setup revives a perch for its caller), but not silent either.
    PollerPresence poller = poller_presence(perch.paths);
    if (poller.listening) {
      note("pelk: perch '" + *id + "' is being listened to: a poller (" +
           (poller.pid ? "pid " + std::to_string(*poller.pid) : std::string("pid unknown")) +
           ") receives its messages and goes on doing so; its record now names pid " + std::to_string(::getppid()));
    }
  });
}

void add_stop_command(CLI::App& app) {
  auto stop_id = std::make_shared<std::string>();
  auto all = std::make_shared<bool>(false);
  CLI::App* stop = app.add_subcommand("stop", "Take a perch (or every perch) out of service; pending messages are kept");
  CLI::Option* id_opt = stop->add_option("id", *stop_id, "Perch id");
  CLI::Option* all_opt = stop->add_flag("--all", *all, "Stop every perch");
  id_opt->excludes(all_opt);
  stop->callback([stop_id, all, id_opt] {
    if (!*all && id_opt->count() == 0) throw CLI::ValidationError("stop", "needs a perch id or --all");
    if (*all) {
      Store store = Store::from_environment();
      for (const Perch& perch : store.all()) {
        store.stop(perch);
        marker("STOPPED:" + perch.id);
      }
      marker("STOPPED:all");
      return;
    }
    validate_id(*stop_id, "perch id");
    bool existed = Store::from_environment().stop(*stop_id);
    if (!existed) note("pelk: no perch '" + *stop_id + "'; nothing to stop");
    marker("STOPPED:" + *stop_id);
  });
}

}  // namespace

void add_lifecycle_commands(Commands& commands) {
  commands.add("setup", add_setup_command);
  commands.add("stop", add_stop_command);
}

}  // namespace pelk::cli
