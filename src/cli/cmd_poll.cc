// poll: waits at a perch and writes the messages that reach it to standard output.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
#include "store/poller.h"
#include "store/session.h"

namespace pelk::cli {

namespace {

// The command line after parsing. Format is what was asked for, not yet what is written: poll
// still refines Text according to the kind of output. An empty timeout means no limit.
struct PollArgs {
  std::string id;
  bool setup = false;
  bool once = false;
  bool takeover = false;
  PollFormat format = PollFormat::Text;
  std::optional<double> timeout;
};

// Text for a script reading through a pipe, a FIFO or a socket stays exact; a terminal or a file
// (an agent's background poll writes one that its model reads) is a reader's: framed, every line
// of a body marked, no control shown raw.
PollFormat text_format_for(int fd) {
  struct stat st;
  // If fstat fails, the kind of output is unknown and the framed form is chosen. The same goes for
  // a device such as /dev/null, which is neither a FIFO nor a socket.
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return PollFormat::Text;
  return PollFormat::Framed;
}

std::string seconds_text(double seconds) {
  char text[32];
  // %g keeps the message short: 0.5 gives "0.5" and 60 gives "60", while 1234567 is shortened to
  // "1.23457e+06".
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Does all the parsing before poll starts, so a wrong option value is found before the store is
// used or any signal is blocked.
PollArgs poll_args(const Line& line) {
  PollArgs args;
  args.id = line.argument("id").value();
  args.setup = line.flag("--setup");
  args.once = line.flag("--once");
  args.takeover = line.flag("--takeover");
  args.format = format_of(line);
  args.timeout = line.number("--timeout");
  return args;
}

void poll(Context& context, const PollArgs& args) {
  validate_id(args.id, "perch id");
  const Store& store = context.store();
  // Blocked before anything is claimed, so a signal can only end the poll between messages.
  posix::SignalFd signals({SIGINT, SIGTERM, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);
  // With --setup an unknown id yields a new perch value instead of an error; without it the perch
  // must exist and, by the next check, be ready.
  const Perch perch = args.setup ? store.find_or_new(args.id)
                                 : existing_perch(context, args.id, "set it up with pelk poll " + args.id + " --setup");
  if (!args.setup && !store.is_ready(perch)) {
    throw failure("perch '" + args.id + "' is stopped; revive it with pelk setup " + args.id + " or pelk poll " +
                  args.id + " --setup");
  }
  // Captures the context by reference and is handed to the poller, so the context has to outlive
  // the poller. It does, being the caller's object.
  auto note = [&context](std::string_view text) { context.note(text); };
  const std::optional<std::string> session = args.setup ? session_of(context.environment()) : std::nullopt;
  // A poller that the agent host started ends with it: nobody would read what it hands out.
  const std::optional<std::int64_t> host = named_agent_host(context.environment());
  // Owns the descriptor for the whole call. The poll options below only borrow its number through
  // get(), so it must stay open until run has returned. Without a host it is an empty UniqueFd.
  UniqueFd host_end = host ? process_end_fd(*host) : UniqueFd();
  // Declared out here and not next to its use, so that what end_with_run puts into it lives as
  // long as the poll does.
  std::optional<RunEnd> run;
  // The session is checked before anything is written, as every id is.
  Poller poller(
      store, perch,
      ListenerStart{
          .setup = args.setup, .session = session, .takeover = args.takeover, .host_pid = host, .note = note});
  // READY tells a waiting script that the perch is set up, so it is held back when the poller has
  // already ended during its start. run is still called then, and its outcome decides how the
  // command finishes.
  if (args.setup && !poller.ended_early()) context.marker("READY:" + args.id);

  PollOptions options;
  options.once = args.once;
  // Only Text depends on the output: piped into a script it stays Text, redirected to a file it
  // becomes Framed. Jsonl is the same everywhere. The descriptor examined is the one set as out_fd
  // below, so the choice fits where the messages go.
  options.format = args.format == PollFormat::Text ? text_format_for(context.output()) : args.format;
  if (args.timeout) options.timeout = timeout_ms(*args.timeout);
  options.out_fd = context.output();
  options.ends.interrupt_fd = signals.fd();
  options.ends.host_fd = host_end.get();
  end_with_run(context, host, run, options.ends);
  PollOutcome outcome = poller.run(options);
  switch (outcome.end) {
    case PollEnd::HandedOut:
      return;
    case PollEnd::Stopped:
      context.note("pelk: perch '" + args.id + "' was stopped; poll ends");
      return;
    case PollEnd::Removed:
      context.note("pelk: perch '" + args.id + "' was removed; poll ends");
      return;
    // Dereferencing host relies on this end being reported only when a host was found and its
    // descriptor was passed in.
    case PollEnd::HostGone:
      context.note("pelk: the agent host (pid " + std::to_string(*host) + ") ended; poll ends");
      return;
    case PollEnd::RunOver:
      context.note("pelk: the run's last turn is over; poll ends, and what comes now waits in the inbox");
      return;
    // Has no ordinary ending here: it leaves the switch and reaches the failure at the bottom of
    // the function.
    case PollEnd::Moved:
      break;
    case PollEnd::TakenOver:
      // The successor's pid may be unknown, in which case the note shows "?" in its place.
      context.note("pelk: poll of '" + args.id + "' handed over to pid " +
                   (outcome.taken_over_by ? std::to_string(*outcome.taken_over_by) : std::string("?")) + "; poll ends");
      return;
    case PollEnd::TimedOut:
      // Uses the timeout without a test, so TimedOut must come only from a poll that had one. The
      // text repeats the seconds as given, not the milliseconds used for waiting.
      throw Error(Exit::TimedOut, "nothing was handed out at '" + args.id + "' for " + seconds_text(*args.timeout) +
                                      " s; poll ends (exit 3)");
    case PollEnd::Interrupted: {
      // The descriptor has only signalled that something arrived; the number is read here. SIGTERM
      // is 15, so it ends the command with status 143.
      const int sig = signals.take();
      throw Error(static_cast<Exit>(128 + sig),
                  "poll ends on " + posix::signal_name(sig) + "; pending messages stay in the inbox");
    }
  }
  // Every case except Moved returns or throws, so this line is reached by Moved or by a value that
  // has no case. Either way the command fails instead of ending as if messages had been handed
  // out.
  throw failure("poll of '" + args.id + "' ended for no known reason");
}

}  // namespace

// Appends to the caller's list and leaves the entries already in it alone. The callback joins the
// two halves: poll_args turns the line into values, then poll acts on them with the context it is
// given.
void add_poll_commands(std::vector<Command>& commands) {
  commands.push_back(
      {.name = "poll",
       .summary = "Wait at a perch and write the messages that reach it to standard output",
       .arguments = {{"id", "Perch id", true}},
       .options = {{.name = "--setup", .help = "Set the perch up for this poller first"},
                   {.name = "--once", .help = "End after the first hand-out"},
                   {.name = "--takeover",
                    .help = "Replace the perch's running poller: it ends after the message it is writing, this one "
                            "goes on; with --setup, also take the perch over from another live session"},
                   format_option("text (default) or jsonl: one JSON object a message and line"),
                   timeout_option("End with exit status 3 when SECONDS pass without a hand-out (counted from the "
                                  "start and from each hand-out)")},
       .footer =
           "To a pipe, a FIFO or a socket each message is written as a line __REPLY_TO__:<from> followed by its\n"
           "body, byte for byte (plus a line feed if the body does not end in one); to a terminal or a file it is\n"
           "framed for a reader as pelk read frames it (see pelk read --help): every line of the body behind \"| \".\n"
           "With --format jsonl as one line {\"id\",\"from\",\"time\",\"deferred\",\"body\"}, the body as\n"
           "\"body_base64\" instead when it is not UTF-8. Deferred messages do not wake the poller; a normal one "
           "does,\n"
           "and then every pending message is handed out, in arrival order. A message is done only once it was\n"
           "written whole; one claimed by a poller that died goes back into the inbox. One poller listens at a perch:\n"
           "a second poll exits 1 naming the running one, unless --takeover.\n"
           "Exit status: 0 after a hand-out with --once, or when the perch is stopped, removed or taken over;\n"
           "1 failed; 2 wrong command line; 3 --timeout passed without a hand-out; 128+signal for SIGINT, SIGTERM or\n"
           "SIGHUP.",
       .run = [](Context& context, const Line& line) { poll(context, poll_args(line)); }});
}

}  // namespace pelk::cli
