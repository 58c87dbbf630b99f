// setup and stop: bringing a perch into service and taking it out.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/app.h"
#include "store/error.h"
#include "store/ids.h"
#include "store/listener_lock.h"
#include "store/perch.h"
#include "store/session.h"

namespace pelk::cli {

namespace {

// Puts perches into service and takes them out, answering with marker lines for scripts and notes
// for people. setup claims the perch first and looks for a poller afterwards, so a listening
// poller adds a note but does not change the result. stop takes either one id or --all and reports
// STOPPED for what it handled. Both validate a given id before it reaches the store.
void setup(Context& context, const Line& line) {
  const std::string id = line.argument("id").value();
  validate_id(id, "perch id");
  const std::optional<std::string> session = session_of(context.environment());
  // The perch belongs to whoever ran pelk, not to this short-lived process.
  const Perch perch =
      claim_perch(context.store(), id, {.pid = ::getppid(), .session = session, .takeover = line.flag("--takeover")});
  context.marker("READY:" + id);
  // Not refused (the suite's setup revives a perch for its caller), but not silent either.
  const ListenerPresence poller = poller_presence(perch.paths);
  if (poller.listening) {
    context.note("pelk: perch '" + id + "' is being listened to: a poller (" +
                 (poller.pid ? "pid " + std::to_string(*poller.pid) : std::string("pid unknown")) +
                 ") receives its messages and goes on doing so; its record now names pid " +
                 std::to_string(::getppid()));
  }
}

void stop(Context& context, const Line& line) {
  const std::optional<std::string> id = line.argument("id");
  const bool all = line.flag("--all");
  // These two checks leave exactly one of id and all, and the single-perch path below the --all
  // branch relies on that when it dereferences id.
  if (id && all) line.fail("an id and --all exclude each other");
  if (!id && !all) line.fail("needs a perch id or --all");
  if (all) {
    const Store& store = context.store();
    for (const Perch& perch : store.all()) {
      store.stop(perch);
      context.marker("STOPPED:" + perch.id);
    }
    context.marker("STOPPED:all");
    return;
  }
  validate_id(*id, "perch id");
  // A missing perch adds a note but still ends in the STOPPED marker and no error, so a script may
  // stop a perch that is not there.
  bool existed = context.store().stop(*id);
  if (!existed) context.note("pelk: no perch '" + *id + "'; nothing to stop");
  context.marker("STOPPED:" + *id);
}

}  // namespace

void add_lifecycle_commands(std::vector<Command>& commands) {
  // The true makes the id required, which is why setup calls value() on it unchecked; stop leaves
  // its id optional because --all can replace it.
  commands.push_back(
      {.name = "setup",
       .summary = "Create or revive a perch for the calling process",
       .arguments = {{"id", "Perch id", true}},
       .options = {{.name = "--takeover", .help = "Take the perch over from another live session (else refused)"}},
       .footer = "The calling process (the parent of pelk) becomes the perch's; with PELK_SESSION_ID set, "
                 "the session's\nfile names the perch. A perch that another live session holds is "
                 "refused unless --takeover.",
       .run = setup});
  commands.push_back({.name = "stop",
                      .summary = "Take a perch (or every perch) out of service; pending messages are kept",
                      .arguments = {{"id", "Perch id"}},
                      .options = {{.name = "--all", .help = "Stop every perch (instead of one id)"}},
                      .run = stop});
}

}  // namespace pelk::cli
