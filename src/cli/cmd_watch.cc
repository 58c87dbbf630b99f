// watch and read: how an agent that hears only what its commands print takes its messages in.
// watch tells that messages wait (under the agent host's Monitor tool each line it prints reaches
// the agent); read prints them and only then marks them read.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cli/app.h"
#include "cli/caller.h"
#include "posix/signal_fd.h"
#include "store/error.h"
#include "store/files.h"
#include "store/host.h"
#include "store/ids.h"
#include "store/perch.h"
#include "store/reader.h"
#include "store/session.h"
#include "store/watcher.h"
#include "text/controls.h"

namespace pelk::cli {

namespace {

std::string read_command(const std::string& id) { return "pelk read " + id; }

// Under the Monitor tool only standard output reaches the agent: the watch's own word on how it
// ends goes there as well as to standard error.
void tell(Context& context, const std::string& text) {
  context.note(text);
  try {
    context.out(text::visible_text(text + "\n"));
  } catch (const Error&) {
    // Nobody reads standard output any more (the Monitor's end): standard error has it.
  }
}

void watch(Context& context, const Line& line) {
  const std::string id = line.argument("id").value();
  const bool setup = line.flag("--setup");
  std::optional<posix::SignalFd> signals;
  std::optional<Watcher> watcher;
  const std::optional<std::int64_t> host = named_agent_host(context.environment());
  UniqueFd host_end;
  try {
    validate_id(id, "perch id");
    const Store& store = context.store();
    // Blocked first, so that the Monitor's end (SIGTERM) is taken between two looks.
    signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
    ::signal(SIGPIPE, SIG_IGN);
    const Perch perch =
        setup ? store.find_or_new(id) : existing_perch(context, id, "set it up with pelk watch " + id + " --setup");
    if (!setup && !store.is_ready(perch)) {
      throw failure("perch '" + id + "' is stopped; revive it with pelk watch " + id + " --setup");
    }
    const std::optional<std::string> session = setup ? session_of(context.environment()) : std::nullopt;
    // A watcher that the agent host started ends with it: nobody would hear what it tells.
    if (host) host_end = process_end_fd(*host);
    watcher.emplace(store, perch,
                    ListenerStart{.setup = setup,
                                  .session = session,
                                  .takeover = line.flag("--takeover"),
                                  .host_pid = host,
                                  .note = [&context](std::string_view text) { context.note(text); }});
  } catch (const std::exception& e) {
    try {
      context.out(text::visible_text("pelk watch: " + std::string(e.what()) + "\n"));
    } catch (const Error&) {
    }
    throw;
  }
  if (setup && !watcher->ended_early()) context.marker("READY:" + id);
  WatchOptions options;
  options.out_fd = context.output();
  options.ends = {.interrupt_fd = signals->fd(), .host_fd = host_end.get()};
  options.read_command = read_command(id);
  WatchOutcome outcome = watcher->run(options);
  switch (outcome.end) {
    case PollEnd::Stopped:
      tell(context, "pelk: perch " + id + " was stopped; the watch ends");
      return;
    case PollEnd::Removed:
      tell(context, "pelk: perch " + id + " was removed; the watch ends");
      return;
    case PollEnd::TakenOver:
      tell(context, "pelk: the watch of " + id + " was handed over to pid " +
                        (watcher->taken_over_by() ? std::to_string(*watcher->taken_over_by()) : std::string("?")) +
                        "; this one ends");
      return;
    case PollEnd::HostGone:
      context.note("pelk: the agent host (pid " + std::to_string(*host) + ") ended; the watch ends");
      return;
    case PollEnd::Interrupted: {
      const int sig = signals->take();
      throw Error(static_cast<Exit>(128 + sig),
                  "the watch of " + id + " ends on " + posix::signal_name(sig) + "; waiting messages stay pending");
    }
    case PollEnd::HandedOut:
    case PollEnd::TimedOut:
      break;
  }
  throw failure("the watch of " + id + " ended for no known reason");
}

void read(Context& context, const Line& line) {
  const std::optional<std::string> given = line.argument("id");
  const std::optional<std::uint64_t> limit = line.whole("--limit");
  if (given) validate_id(*given, "perch id");
  const std::string id = given ? *given : caller_perch(context, "pelk read <id>").id;
  Perch perch = existing_perch(context, id, "nothing to read");
  ::signal(SIGPIPE, SIG_IGN);
  read_messages(perch, {.format = format_of(line),
                        .limit = limit,
                        .out_fd = context.output(),
                        .read_command = read_command(id),
                        .note = [&context](std::string_view text) { context.note(text); }});
}

}  // namespace

void add_watch_commands(std::vector<Command>& commands) {
  commands.push_back(
      {.name = "watch",
       .summary = "Tell on standard output, one short line at a time, when messages wait at a perch; hand none out",
       .arguments = {{"id", "Perch id", true}},
       .options = {{.name = "--setup", .help = "Set the perch up for this watcher first"},
                   {.name = "--takeover",
                    .help = "Replace the perch's running watcher, and take the perch over from another live "
                            "session"}},
       .footer =
           "Meant to run under the agent host's Monitor tool, which makes each line an event for the agent. When\n"
           "messages wait it prints one line: how many, from whom, and the command that reads them (pelk read <id>);\n"
           "then nothing until they have been read, but for a reminder while they still wait (after a minute, then\n"
           "further apart). Lines are spaced so that the agent host passes each one: eight at once, then one every\n"
           "2.5 s. It marks nothing read: whatever becomes of its lines, every message stays pending until\n"
           "pelk read prints it. Started under the agent host (CLAUDE_PID), it ends within a second of the host's "
           "end.\n"
           "One watcher listens at a perch: a second exits 1 naming the running one, unless --takeover. A failure to\n"
           "start is told on standard output too.\n"
           "Exit status: 0 when the perch is stopped, removed or taken over, or the agent host ends; 1 failed; 2 "
           "wrong\n"
           "command line; 128+signal for SIGINT, SIGTERM or SIGHUP.",
       .run = watch});
  commands.push_back(
      {.name = "read",
       .summary = "Print the messages waiting at a perch, oldest first, and mark them read",
       .arguments = {{"id", "Perch id (default: your own perch, from PELK_SESSION_ID)"}},
       .options = {format_option("text (default): framed for a person, a model and a script; jsonl: one JSON "
                                 "object a message, as pelk poll writes it"),
                   {.name = "--limit",
                    .value_name = "BYTES",
                    .help = "Write at most about BYTES (text: 20000 by default, so that the agent host shows the "
                            "whole output; jsonl: no limit by default)",
                    .number =
                        Number{
                            .whole = true, .least = static_cast<double>(kMinReadLimit), .what = "a number of bytes"}}},
       .footer =
           "Each message comes after its frame line, every line of its body behind \"| \":\n"
           "  --- pelk message 1 of 3 | from: <sender> | by: <how> | sent: <time> | id: <id> | <n> bytes ---\n"
           "  | <a line of the body>\n"
           "A line that does not begin with \"| \" is pelk's own: no body can make one. by: says how pelk came by\n"
           "the sender: session (the sending session's own perch), name (only named on the command line), bridge\n"
           "(from another machine) or live (live mode); a process of the same user can pass any of them, so none is\n"
           "proof. More fields where they apply: re: <id>, deferred; after the size: not UTF-8 (invalid bytes shown\n"
           "as U+FFFD), control bytes shown as \\xNN (escape and other terminal controls), part: bytes <b> to <e> of\n"
           "<t>. n counts the text shown, without the marks and without the line feed that ends a last line that\n"
           "has none. The output stops at a message before the limit and says how many still wait and the command\n"
           "that reads on; a message above the limit is shown in parts. Messages are marked read only once they\n"
           "were written whole (a message in parts, after its last part).",
       .run = read});
}

}  // namespace pelk::cli
