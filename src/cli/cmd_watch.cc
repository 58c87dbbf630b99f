// watch and read: how an agent that hears only what its commands print takes its messages in.
// watch tells that messages wait (under the agent host's Monitor tool each line it prints reaches
// the agent); read prints them and only then marks them read.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cli/app.h"
#include "cli/caller.h"
#include "posix/signal_fd.h"
#include "store/error.h"
#include "store/files.h"
#include "store/host.h"
#include "store/host_run.h"
#include "store/ids.h"
#include "store/listener_lock.h"
#include "store/perch.h"
#include "store/perch_log.h"
#include "store/reader.h"
#include "store/session.h"
#include "store/watch.h"
#include "store/watcher.h"
#include "text/controls.h"

namespace pelk::cli {

namespace {

std::string read_command(const std::string& id) { return "pelk read " + id; }

// Under the Monitor tool only standard output reaches the agent: the watch's own word on how it
// ends goes there as well as to its notes.
void tell(Context& context, const std::string& text) {
  // Noted first, so that the text is on record before the write to standard output can throw.
  context.note(text);
  try {
    context.out(text::visible_text(text + "\n"));
  } catch (const Error&) {
    // Nobody reads standard output any more (the Monitor's end): the notes have it.
  }
}

// Under the agent host a watch's markers and notes go to its perch's log: the host reports a
// Monitor that wrote to standard error as one that may have failed. Elsewhere they stay on
// standard error, where people and scripts look for READY:<id>.
void notes_to_log(Context& context, std::optional<std::int64_t> host, const Perch& perch) {
  if (!host) return;
  // The capture copies the paths: in hear the perch lives for one pass of the loop only, while the
  // notes may still be going to its log after that.
  context.divert_notes([paths = perch.paths](std::string_view text) { append_perch_log(paths, text); });
}

// The signal that ended a watch, as its exit status; what it says goes to its notes, so that an
// expired Monitor (the host ends it with SIGTERM) leaves nothing on standard error.
[[noreturn]] void interrupted(Context& context, const posix::SignalFd& signals, const std::string& what) {
  // Taking the signal off the descriptor tells which of the blocked ones came; the note and the
  // status both need it.
  const int sig = signals.take();
  context.note("pelk: " + what + " ends on " + posix::signal_name(sig) + "; waiting messages stay pending");
  // SIGINT (2) gives 130, SIGTERM (15) gives 143. The message is empty because the note above has
  // said it all.
  throw Error(static_cast<Exit>(128 + sig), "");
}

// Works in two halves. The start, inside the try, finds the perch, yields to a watch the session
// has already and builds the Watcher; a failure there is told on standard output and thrown on.
// Then the Watcher runs until something ends it, and the switch turns that end into a return (exit
// 0) or a throw.
void watch(Context& context, const Line& line) {
  // The command table marks the id as required and the parser refuses a line without it, so
  // value() has something to give.
  const std::string id = line.argument("id").value();
  const bool setup = line.flag("--setup");
  const bool takeover = line.flag("--takeover");
  // Declared outside the try because the start fills them and the run below still uses them. They
  // are destroyed in reverse order, so the watcher goes before the signal descriptor.
  std::optional<posix::SignalFd> signals;
  std::optional<Watcher> watcher;
  const std::optional<std::int64_t> host = named_agent_host(context.environment());
  UniqueFd host_end;
  std::optional<RunEnd> run;
  try {
    validate_id(id, "perch id");
    const Store& store = context.store();
    // Blocked first, so that the Monitor's end (SIGTERM) is taken between two looks.
    signals.emplace(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
    ::signal(SIGPIPE, SIG_IGN);
    // Only --setup may create a perch; a plain watch asks for one that exists and passes along the
    // hint on how to make it.
    const Perch perch =
        setup ? store.find_or_new(id) : existing_perch(context, id, "set it up with pelk watch " + id + " --setup");
    // With --setup a stopped perch is let through, since reviving it is what the option is for.
    if (!setup && !store.is_ready(perch)) {
      throw failure("perch '" + id + "' is stopped; revive it with pelk watch " + id + " --setup");
    }
    const std::optional<std::string> session = session_of(context.environment());
    // With --takeover the look is skipped: answering that the perch is served already would refuse
    // the very replacement asked for.
    if (!takeover) {
      if (std::optional<std::int64_t> serving = own_session_watch(store, perch, host, session)) {
        // Started again (after a compaction, from an old habit, beside the plugin's monitor): not a failure.
        context.out("pelk: the watch of " + id + " in this session (pid " + std::to_string(*serving) +
                    ") serves it already; this one ends\n");
        // A plain return, so the exit status is 0 and the running watch is left as it is.
        return;
      }
    }
    // A perch that is ready gets its notes in the log before the Watcher is built, so that what
    // the constructor notes lands there too. One that --setup has yet to make ready waits for the
    // second call below.
    if (store.is_ready(perch)) notes_to_log(context, host, perch);
    // A watcher that the agent host started ends with it: nobody would hear what it tells.
    if (host) host_end = process_end_fd(*host);
    // The session is passed on only with --setup; a plain watch starts without one. The note
    // callback holds context by reference, which is sound because the watcher is local to this
    // function and context is the caller's.
    watcher.emplace(store, perch,
                    ListenerStart{.setup = setup,
                                  .session = setup ? session : std::nullopt,
                                  .takeover = takeover,
                                  .host_pid = host,
                                  .note = [&context](std::string_view text) { context.note(text); }});
    // Repeated now that the watcher exists: this covers the perch that was not ready above, and
    // takes the paths from the perch the watcher itself holds.
    notes_to_log(context, host, watcher->perch());
  } catch (const std::exception& e) {
    // The write has its own try so that a closed standard output cannot replace the real failure.
    // Once the inner handler is done, the bare throw below passes on the outer exception
    // unchanged, and with it the exit status.
    try {
      context.out(text::visible_text("pelk watch: " + std::string(e.what()) + "\n"));
    } catch (const Error&) {
    }
    throw;
  }
  // The marker belongs to --setup alone, and is held back when the watcher ended before it could
  // listen, since a script waiting for READY would take the perch for served.
  if (setup && !watcher->ended_early()) context.marker("READY:" + id);
  WatchOptions options;
  options.out_fd = context.output();
  // No checks of its own: unlike hear, watch stays at the perch it was given even when the session
  // takes another.
  options.ends = {.interrupt_fd = signals->fd(), .host_fd = host_end.get(), .checks = {}};
  // Has to follow the assignment above, which replaces the whole of ends and would wipe out
  // anything put there earlier. The run variable is declared at the top so that it lives until the
  // watcher's run is over.
  end_with_run(context, host, run, options.ends);
  options.read_command = read_command(id);
  WatchOutcome outcome = watcher->run(options);
  switch (outcome.end) {
    // The ends that the agent should hear of go through tell, to standard output and the notes;
    // returning makes the exit status 0.
    case PollEnd::Stopped:
      tell(context, "pelk: perch " + id + " was stopped; the watch ends");
      return;
    case PollEnd::Removed:
      tell(context, "pelk: perch " + id + " was removed; the watch ends");
      return;
    case PollEnd::TakenOver:
      // The successor's pid may be unknown, and is then written as "?".
      tell(context, "pelk: the watch of " + id + " was handed over to pid " +
                        (watcher->taken_over_by() ? std::to_string(*watcher->taken_over_by()) : std::string("?")) +
                        "; this one ends");
      return;
    // Told to the agent with the request not to start again, because a new watch would hold on to
    // a run that is meant to finish.
    case PollEnd::RunOver:
      tell(context, "pelk: this run's last turn is over, so the watch of " + id + " ends; what comes now waits at " +
                        id + " for the next session. Do not start it again.");
      return;
    // Only noted: with the host gone nobody reads standard output. The end descriptor is opened
    // only when host is set, which the *host here relies on.
    case PollEnd::HostGone:
      context.note("pelk: the agent host (pid " + std::to_string(*host) + ") ended; the watch ends");
      return;
    // No break is needed, as interrupted throws and never returns.
    case PollEnd::Interrupted:
      interrupted(context, *signals, "the watch of " + id);
    // Not ways for this command to end: Moved, for one, comes from a check that only hear adds.
    // They leave the switch and reach the failure below.
    case PollEnd::HandedOut:
    case PollEnd::TimedOut:
    case PollEnd::Moved:
      break;
  }
  throw failure("the watch of " + id + " ended for no known reason");
}

// What `pelk hear` follows: the session the agent host runs now (the host's note, written at each
// SessionStart: it moves on at /clear; else the session in the environment) and that session's
// perch (its session file: it moves when the agent takes another perch).
class Follower {
 public:
  // Keeps references to the store and the environment, so both must outlive the follower.
  Follower(const Store& store, const Environment& environment, std::optional<std::int64_t> host)
      : store_(store), environment_(environment), host_(host) {
    // The directories are made first because inotify can only watch a path that exists, and in a
    // new store neither may be there yet.
    store.root().make_dirs(store.root().sessions());
    store.root().make_dirs(store.root().hosts());
    // A file renamed into place, one written in place and closed, and one removed each count as a
    // change. Plain writes are not asked for, so a file still being written does not wake the
    // follower.
    changes_.add(store.root().sessions(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    changes_.add(store.root().hosts(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
  }

  // Readable while changes are queued. Whoever polls it must call drain, or the next poll returns
  // at once.
  int fd() const { return changes_.fd(); }
  void drain() { changes_.drain(); }

  std::optional<std::string> session() const {
    if (host_) {
      // A host note that names no session falls through to the environment.
      if (std::optional<std::string> noted = read_host_note(store_.root(), *host_).session_id) return noted;
    }
    if (std::optional<std::string> session = session_of(environment_)) return session;
    // This id comes straight from the environment and is about to be used to look up a session
    // file, so its form is checked first.
    if (environment_.host_session_id) validate_id(*environment_.host_session_id, "CLAUDE_CODE_SESSION_ID");
    return environment_.host_session_id;
  }

  // A session file that cannot be read counts as no perch, so that hear stands by and looks again
  // where the error would have ended it.
  std::optional<std::string> perch_of(const std::string& session) const {
    try {
      return read_session_file(store_.root(), session);
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  // Whether the session's perch is another than `id` now; a session without a file (between a
  // clear and the next session's start) has not moved.
  bool moved_from(const std::string& id) const {
    // Session and perch are both read afresh, so one call notices a new session after /clear as
    // well as another perch taken in the same session.
    std::optional<std::string> session = this->session();
    std::optional<std::string> perch = session ? perch_of(*session) : std::nullopt;
    // While hearing "a", a session file that now says "b" gives true; one that says "a", or none
    // at all, gives false.
    return perch && *perch != id;
  }

 private:
  const Store& store_;
  const Environment& environment_;
  std::optional<std::int64_t> host_;
  Watch changes_;
};

// Waits a second, or until the store changes where the follower looks, or the hearing must end.
std::optional<PollEnd> stand_by(Follower& follower, const posix::SignalFd& signals, int host_fd) {
  // poll passes over an entry whose descriptor is negative and leaves its revents at 0.
  pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {host_fd, POLLIN, 0}, {follower.fd(), POLLIN, 0}};
  // The follower's descriptor tells only of the sessions and hosts directories. Other reasons to
  // stand by, such as a stopped perch or another watcher, may end without a sign there, so the
  // limit of 1000 ms makes the caller look again anyway. A timeout and a failed poll are treated
  // alike.
  if (::poll(fds, 3, 1000) > 0) {
    // The signal is looked at before the host's end, so when both have come the exit status is the
    // signal's.
    if (fds[0].revents != 0) return PollEnd::Interrupted;
    if (fds[1].revents != 0) return PollEnd::HostGone;
  }
  // Changes left queued would make each later poll return at once and turn the wait into a busy
  // loop.
  follower.drain();
  return std::nullopt;
}

// Each pass of the loop looks up the session and its perch anew, collects a reason not to listen,
// and then either stands by for a moment or runs a Watcher until it ends. The host's end and the
// run's end return, a signal or a missing session throws, and whatever else ends the Watcher leads
// to another pass.
void hear(Context& context, const Line&) {
  const Environment& environment = context.environment();
  const Store& store = context.store();
  const std::optional<std::int64_t> host = named_agent_host(environment);
  // Made once, before the loop, so that a signal arriving between two passes waits in the
  // descriptor for the next poll.
  posix::SignalFd signals({SIGINT, SIGTERM, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd host_end = host ? process_end_fd(*host) : UniqueFd();
  // Kept outside the loop, so that its state carries over from one pass to the next.
  std::optional<RunEnd> run;
  Follower follower(store, environment, host);
  std::string standing;  // why it stands by, told once
  // The step clause runs on continue too, so first is true for one pass only, even when that pass
  // ends in standing by.
  for (bool first = true;; first = false) {
    std::optional<std::string> session = follower.session();
    if (!session) {
      throw failure(
          "no session to hear for: pelk hear is the monitor that the agent host starts for a session, "
          "with CLAUDE_CODE_SESSION_ID (or PELK_SESSION_ID) set");
    }
    std::optional<std::string> id = follower.perch_of(*session);
    // Without a host the parent process's pid is given in its place.
    if (!id && first) {
      // Only at the session's start: later a session without a file is between a clear and the next start.
      id = take_session_perch(store, *session, host.value_or(::getppid()), false, environment.perch_choice,
                              fs::current_path())
               .perch.id;
    }
    std::optional<Perch> perch = id ? store.find(*id) : std::nullopt;
    // Holds the first reason found for not listening; while it stays empty the pass may go on to
    // build a watcher.
    std::string why;
    if (!perch) {
      // Covers two cases: the session has no readable file, or its file names a perch the store
      // does not have.
      why = "session " + *session + " has no perch now";
    } else if (!store.is_ready(*perch)) {
      why = "perch " + *id + " is stopped";
    } else if (ListenerPresence watch = listener_presence(perch->paths, ListenerKind::Watcher); watch.listening) {
      why = "the watch pid " + (watch.pid ? std::to_string(*watch.pid) : std::string("?")) + " serves " + *id;
    }
    // Done on each pass because the perch may be another than before, and before anything below is
    // noted. Without a perch the notes keep going where they went last.
    if (perch) notes_to_log(context, host, *perch);
    // Local to the pass, so the old watcher is gone before the next look, which may build one for
    // another perch.
    std::optional<Watcher> watcher;
    if (why.empty()) {
      try {
        // Neither a session nor a takeover is passed: hear gives way to a watcher that is already
        // there. The look above can be outdated by now if another one started in between; the
        // constructor's error is then caught and becomes the reason to stand by.
        watcher.emplace(store, *perch,
                        ListenerStart{.setup = false,
                                      .session = std::nullopt,
                                      .takeover = false,
                                      .host_pid = host,
                                      .note = [&context](std::string_view text) { context.note(text); }});
        if (watcher->ended_early()) why = "perch " + *id + " went away";
      } catch (const Error& e) {
        // Only a store Error is a reason to wait; other exceptions leave hear and end the command.
        why = e.what();
      }
    }
    if (!why.empty()) {
      // Noted only when the reason changes. With a look about every second, a perch stopped for an
      // hour would otherwise add some 3600 equal lines to the log.
      if (why != standing) context.note("pelk hear: standing by: " + why);
      standing = why;
      if (std::optional<PollEnd> end = stand_by(follower, signals, host_end.get())) {
        // stand_by gives no ends but Interrupted and HostGone, and interrupted does not return, so
        // what follows is the host's end.
        if (*end == PollEnd::Interrupted) interrupted(context, signals, "pelk hear");
        context.note("pelk hear: the agent host ended; hearing ends");
        return;
      }
      continue;
    }
    // Forgotten once listening starts, so that the same reason is noted again if it comes back
    // later.
    standing.clear();
    // Given each time listening begins, so after every move or wait there is a fresh marker for
    // the perch now served.
    context.marker("READY:" + *id);
    WatchOptions options;
    options.out_fd = context.output();
    options.read_command = read_command(*id);
    options.ends = {.interrupt_fd = signals.fd(), .host_fd = host_end.get(), .checks = {}};
    // Drains before it compares: a change that comes after the drain makes the descriptor readable
    // again, while the other order could swallow one between the two steps. A change made since
    // the look at the top of the pass is still queued, so the run sees it. The id is captured by
    // reference, which holds because the run ends within this pass.
    options.ends.checks.push_back({follower.fd(), [&follower, &id]() -> std::optional<PollEnd> {
                                     follower.drain();
                                     if (follower.moved_from(*id)) return PollEnd::Moved;
                                     return std::nullopt;
                                   }});
    end_with_run(context, host, run, options.ends);
    const PollEnd end = watcher->run(options).end;
    switch (end) {
      case PollEnd::HostGone:
        context.note("pelk hear: the agent host (pid " + std::to_string(*host) + ") ended; hearing ends");
        return;
      case PollEnd::RunOver:
        context.note("pelk hear: the run's last turn is over; hearing ends");
        return;
      case PollEnd::Interrupted:
        interrupted(context, signals, "pelk hear");
      // None of these ends the hearing; the next pass finds out what is true now. After a stop it
      // finds the perch stopped and stands by, after a takeover it finds the other watcher, and
      // after a move it finds the new perch.
      case PollEnd::Stopped:
      case PollEnd::Removed:
      case PollEnd::TakenOver:
      case PollEnd::Moved:
      case PollEnd::HandedOut:
      case PollEnd::TimedOut:
        context.note("pelk hear: no longer at " + *id + "; looking again");
        break;
    }
  }
}

// Settles on a perch, the one named or else the caller's own, and leaves the printing and the
// marking as read to read_messages.
void read(Context& context, const Line& line) {
  const std::optional<std::string> given = line.argument("id");
  // whole() throws a logic_error unless the table below describes --limit as a whole number, so
  // the two must be changed together. It is empty when the option was not given.
  const std::optional<std::uint64_t> limit = line.whole("--limit");
  if (given) validate_id(*given, "perch id");
  const std::string id = given ? *given : caller_perch(context, "pelk read <id>").id;
  Perch perch = existing_perch(context, id, "nothing to read");
  ::signal(SIGPIPE, SIG_IGN);
  // Since SIGPIPE is ignored, a reader that has gone shows up as a failed write, where the signal
  // would have killed the process in the middle of a message.
  read_messages(perch, {.format = format_of(line),
                        .limit = limit,
                        .out_fd = context.output(),
                        .read_command = read_command(id),
                        .note = [&context](std::string_view text) { context.note(text); }});
}

}  // namespace

// The option and argument names here must match the strings the handlers above look up. The third
// field of an argument makes it required: watch insists on its id, while read leaves it out and
// falls back to the caller's perch.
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
           "pelk read prints it. Started under the agent host (CLAUDE_PID), it ends within a second of the host's\n"
           "end, keeps its markers and notes in the perch's watch.log instead of standard error (the host takes a\n"
           "Monitor that wrote there for one that may have failed), and, in a run of claude -p, ends once the run's\n"
           "last turn is over (under stream-json, once the host's input is closed too), so that the run ends.\n"
           "One watcher listens at a perch: a second exits 1 naming the running one, unless --takeover; one\n"
           "started again in the session whose watch serves the perch already says so on standard output and\n"
           "exits 0. A failure to start is told on standard output too.\n"
           "Exit status: 0 when the perch is stopped, removed or taken over, the agent host ends or its run is\n"
           "over, or the session's watch serves the perch already; 1 failed; 2 wrong command line; 128+signal for\n"
           "SIGINT, SIGTERM or SIGHUP.",
       .run = watch});
  // Takes no arguments or options, so any extra word is refused by the parser and the handler
  // ignores its Line.
  commands.push_back(
      {.name = "hear",
       .summary = "The plugin's monitor: watch the session's perch for the whole session, following it",
       .footer =
           "The command of the qev plugin's monitor, which the agent host's interactive terminal starts for each\n"
           "session. It finds the session through the host (the session the host's SessionStart hook noted for\n"
           "CLAUDE_PID, else PELK_SESSION_ID, else CLAUDE_CODE_SESSION_ID) and the perch through the session's\n"
           "file; at the session's start, when there is none, it takes the session's perch as the SessionStart\n"
           "hook does (PELK_PERCH, else one named after the working directory). Then it tells, as pelk watch\n"
           "does, when messages wait there, and follows the session: to its next session after /clear, to another\n"
           "perch when the agent takes one (pelk setup, reboot), and back when its perch is served by a watch of\n"
           "the agent's own or stopped for a while. Its markers and notes go to the perch's watch.log.\n"
           "Exit status: 0 when the agent host ends; 1 failed (no session); 128+signal for SIGINT, SIGTERM or\n"
           "SIGHUP.",
       .run = hear});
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
