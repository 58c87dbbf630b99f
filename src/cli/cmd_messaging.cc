// deliver, send, reply and poll: moving messages between perches.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "caller.h"
#include "error.h"
#include "files.h"
#include "ids.h"
#include "inbox.h"
#include "liveness.h"
#include "perch.h"
#include "poller.h"
#include "poller_lock.h"
#include "session.h"

namespace pelk::cli {

namespace {

// The perch `id`; without one, NO_PERCH and exit 1 with `consequence` ("nothing was sent").
Perch existing_perch(const Store& store, const std::string& id, const std::string& consequence) {
  std::optional<Perch> perch = store.find(id);
  if (perch) return *perch;
  // Callers get the perch by value and never see an empty optional. The missing case prints the
  // marker first and then leaves by exception, so code after a call can rely on the perch having
  // been found.
  marker("NO_PERCH:" + id);
  throw failure("no perch '" + id + "'; " + consequence);
}

// What a sender should know after a delivery: the spool is the point, so neither is refused.
void note_delivery(const Store& store, const Perch& target, const std::string& from) {
  // The two checks are independent, so one delivery can print both notes. Nothing here throws on
  // purpose: the message has already been delivered when this runs.
  if (!path_exists(target.paths.ready())) {
    note("pelk: perch '" + target.id + "' is stopped; the message waits in its inbox until the perch is set up again");
  }
  if (!store.find(from)) {
    note("pelk: the sender '" + from + "' has no perch; the message names it, but an answer has nowhere to go until pelk setup " +
         from);
  }
}

// Delivers standard input to `target` and confirms with SENT.
void send_stdin(const Store& store, const std::string& target, const std::string& from, bool deferred) {
  // Looked up before standard input is handed on, so an unknown target ends the command before
  // deliver is called.
  Perch perch = existing_perch(store, target, "nothing was sent");
  Inbox(perch.paths).deliver(MessageHeader{from, utc_now_rfc3339()}, STDIN_FILENO, deferred);
  // Reached only when deliver returned without throwing, so SENT is never printed for a delivery
  // that failed with an exception.
  marker("SENT:" + target);
  note_delivery(store, perch, from);
}

struct SendArgs {
  std::string target;
  std::string from;
  bool deferred = false;
};

// deliver and send differ only in --deferred and in the hint for a sender that cannot be found.
struct SendCommand {
  std::string_view name;
  const char* description;
  // Decides in two places whether --deferred is accepted: send_command declares the option from
  // it, and run_send_directly checks it before taking a fifth word.
  bool with_deferred;
};
// These two objects must have static storage: send_command keeps a reference to its argument
// inside the command's callback, which runs long after send_command has returned.
constexpr SendCommand kDeliver{"deliver", "Deliver standard input as a message to a perch", false};
constexpr SendCommand kSend{"send", "Send standard input as a message to a perch", true};

void send(const SendCommand& command, const Line& line) {
  const std::string name(command.name);
  const std::string target = line.argument("target").value();
  std::optional<std::string> from = line.argument("from");
  // Both ids are checked before the store is opened, so a malformed id is reported without looking
  // anything up.
  validate_id(target, "target perch id");
  if (from) validate_id(*from, "sender perch id");
  Store store = Store::from_environment();
  // Without a sender on the command line, the caller's own perch supplies it. The forms text tells
  // caller_perch which command lines name the sender: for deliver to b it is "pelk deliver b
  // <from> (or pelk send b <from>)", for send just "pelk send b <from>".
  if (!from) {
    std::string forms = "pelk " + name + " " + target + " <from>";
    if (name != "send") forms += " (or pelk send " + target + " <from>)";
    from = caller_perch(store, forms).id;
  }
  send_stdin(store, target, *from, line.flag("--deferred"));
}

// The callback captures command by reference, so a temporary or a local passed here would dangle
// once the command runs.
Command send_command(const SendCommand& command) {
  Command described{.name = command.name,
                    .summary = command.description,
                    .arguments = {{"target", "Perch that receives the message", true},
                                  {"from", "Sender's perch id (default: your own perch)"}},
                    .footer = "The message body is read from standard input, byte for byte.",
                    .run = [&command](const Line& line) { send(command, line); }};
  if (command.with_deferred) {
    described.options = {{.name = "--deferred", .help = "Leave the message without waking an idle poller"}};
  }
  return described;
}

// A reply goes out only if the sender's own inbox holds a message from the target. The sender's
// perch is therefore settled first, that inbox is checked next, and only then is the target's
// perch looked up and written to.
void reply(const Line& line) {
  const std::string target = line.argument("target").value();
  const std::optional<std::string> my_id = line.argument("my_id");
  validate_id(target, "target perch id");
  if (my_id) validate_id(*my_id, "perch id");
  Store store = Store::from_environment();
  std::optional<Perch> me;
  if (!my_id) {
    me = caller_perch(store, "pelk reply " + target + " <my_id>");
  } else {
    // A my_id without a perch is not fatal here. The note names the cause, and the empty me then
    // takes the NO_MESSAGES exit below, so both cases give a script the same marker.
    me = store.find(*my_id);
    if (!me) note("pelk: no perch '" + *my_id + "'");
  }
  // The test of me has to come first, because the right-hand side dereferences it. Past this block
  // me is known to hold a perch.
  if (!me || !Inbox(me->paths).has_message_from(target)) {
    marker("NO_MESSAGES:" + target);
    throw failure("no message from '" + target + "' to reply to");
  }
  // A message from target does not prove that target has a perch, since send accepts a sender that
  // has none. The lookup can still fail here, and then with NO_PERCH instead of NO_MESSAGES.
  Perch to = existing_perch(store, target, "the reply was not sent");
  Inbox(to.paths).deliver(MessageHeader{me->id, utc_now_rfc3339()}, STDIN_FILENO, false);
  marker("REPLIED:" + target);
  note_delivery(store, to, me->id);
}

// SIGINT, SIGTERM and SIGHUP arrive on a descriptor that the poller waits on, so a signal never
// lands between claiming a message and writing it out.
class SignalDescriptor {
 public:
  SignalDescriptor() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    // Blocking has to come before signalfd: a signal that is not blocked would still take its
    // default action and end the process instead of waiting to be read from the descriptor.
    if (::sigprocmask(SIG_BLOCK, &set_, nullptr) != 0) throw failure(errno_text("cannot block signals", errno));
    // Nonblocking, so take() cannot hang when no signal is pending: the read then fails at once
    // and the fallback applies.
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) throw failure(errno_text("cannot receive signals (signalfd)", errno));
  }
  // Only the descriptor is closed. The signal mask is not restored, so the three signals stay
  // blocked after this object is gone.
  ~SignalDescriptor() { ::close(fd_); }
  // A copy would hold the same descriptor number and close it a second time, so copying is ruled
  // out.
  SignalDescriptor(const SignalDescriptor&) = delete;
  SignalDescriptor& operator=(const SignalDescriptor&) = delete;

  int fd() const { return fd_; }
  // Reads one pending signal and returns its number, for example 2 for SIGINT. An interrupted read
  // is repeated; any other failure or a short read counts as SIGTERM, so the caller always gets a
  // number it can build an exit status from.
  int take() const {
    signalfd_siginfo info{};
    ssize_t n;
    do {
      n = ::read(fd_, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
  }

 private:
  sigset_t set_;
  int fd_ = -1;
};

// Makes the poller the perch's pid for as long as it waits, and hands the perch back to its
// earlier owner afterwards. A poller that never waits (--once with a message pending) leaves
// the record as it is: two rewrites that cancel out would cost more than the hand-out itself.
class PidTakeover {
 public:
  // Refuses a perch whose record cannot be read before anything is handed out.
  PidTakeover(const Store& store, const Perch& perch) : store_(store), perch_(perch) { read(); }

  void take() {
    // Read again instead of keeping what the constructor saw, because the record may have changed
    // since. The owner to restore is the one named just before the overwrite.
    RecordRead record_read = read();
    previous_ = record_read.record->pid();
    Record record = *record_read.record;
    record.set_pid(::getpid());
    store_.write_record(perch_, record);
    // Set only after write_record has returned. If the write throws, hand_back does nothing, as
    // this process never became the recorded owner.
    taken_ = true;
  }

  // May be called on every way out, even when take() never ran: taken_ is then false and the
  // record stays untouched.
  void hand_back() const {
    // Never to a process that has ended: the record would name a dead pid either way.
    if (!taken_ || !previous_ || !pid_alive(previous_)) return;
    RecordRead read = store_.read_record(perch_);
    if (!read.ok() || read.record->pid() != ::getpid()) return;  // someone else took over since
    // Starts from the record as it is now, not from a copy kept since take(), so other fields
    // changed during the wait survive and only the pid goes back.
    Record record = *read.record;
    record.set_pid(*previous_);
    store_.write_record(perch_, record);
  }

 private:
  RecordRead read() const {
    RecordRead record_read = store_.read_record(perch_);
    if (!record_read.ok()) {
      throw failure("cannot read the record of perch '" + perch_.id + "' (" + record_read.why() +
                    "); pelk poll " + perch_.id + " --setup rewrites it");
    }
    return record_read;
  }

  // Held by reference, so the store and the perch must outlive this object. In poll both are
  // locals declared before it.
  const Store& store_;
  const Perch& perch_;
  bool taken_ = false;
  // Empty until take() fills it with the pid that the record named before this process.
  std::optional<std::int64_t> previous_;
};

struct PollArgs {
  std::string id;
  bool setup = false;
  bool once = false;
  bool takeover = false;
  std::string format = "text";
  // Empty means no limit, which differs from 0, a valid limit that has already run out.
  std::optional<double> timeout;
};

std::string seconds_text(double seconds) {
  char text[32];
  // Six significant digits without trailing zeros: 30 gives "30", 1.5 gives "1.5" and 1e9 gives
  // "1e+09".
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// --timeout SECONDS: a finite number, 0 to 1e9.
std::optional<double> timeout_of(const Line& line) {
  std::optional<std::string> text = line.value("--timeout");
  if (!text) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  const double seconds = std::strtod(text->c_str(), &end);
  // Each test catches something the others miss. An empty text leaves end on the terminator and
  // would pass as 0; "5s" stops at the s; strtod accepts "nan" and "inf", and a NaN would slip
  // through both range comparisons.
  if (text->empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
    line.fail("--timeout: expected a number of seconds from 0 to 1e9, got '" + *text + "'");
  }
  return seconds;
}

PollArgs poll_args(const Line& line) {
  PollArgs args;
  args.id = line.argument("id").value();
  args.setup = line.flag("--setup");
  args.once = line.flag("--once");
  args.takeover = line.flag("--takeover");
  // Only the two known words get past the check below, which lets poll treat everything that is
  // not jsonl as text.
  args.format = line.value("--format").value_or("text");
  if (args.format != "text" && args.format != "jsonl") {
    line.fail("--format: expected text or jsonl, got '" + args.format + "'");
  }
  args.timeout = timeout_of(line);
  return args;
}

void poll(const PollArgs& args) {
  validate_id(args.id, "perch id");
  Store store = Store::from_environment();
  // Blocked before anything is claimed, so a signal can only end the poll between messages.
  SignalDescriptor signals;
  ::signal(SIGPIPE, SIG_IGN);
  // With --setup a perch that does not exist yet is fine: the value built here holds just the id
  // and its paths, and nothing is written. Without --setup a missing perch ends the poll.
  Perch perch = [&] {
    if (!args.setup) return existing_perch(store, args.id, "set it up with pelk poll " + args.id + " --setup");
    std::optional<Perch> found = store.find(args.id);
    return found ? *found : Perch{args.id, PerchPaths{store.layout().top_perch(args.id)}, std::nullopt};
  }();
  if (!args.setup && !path_exists(perch.paths.ready())) {
    throw failure("perch '" + args.id + "' is stopped; revive it with pelk setup " + args.id +
                  " or pelk poll " + args.id + " --setup");
  }
  // Checked before anything is written, as every id is.
  std::optional<std::string> session = args.setup ? session_from_environment() : std::nullopt;
  // The lock is acquired on this perch's paths, so the directory of a new perch has to be there
  // first. Without --setup the perch was found above.
  if (args.setup) make_dirs(perch.paths.dir);
  // Taken before anything else is written: a perch that has a poller is left as it is.
  TakeoverOptions takeover_options;
  takeover_options.takeover = args.takeover;
  takeover_options.note = [](std::string_view text) { note(text); };
  PollerLock lock = PollerLock::acquire(perch.paths, args.id, takeover_options);
  if (args.setup) {
    // Setup is given this process's pid, so no PidTakeover is needed in that case. The perch from
    // the lookup is replaced by the one that setup returns.
    perch = setup_for_session(store, args.id, ::getpid(), session);
  }
  make_dirs(perch.paths.inbox());
  std::optional<PidTakeover> takeover;
  // Created under the lock and before polling starts; its constructor throws on an unreadable
  // record while every message is still in place.
  if (!args.setup) takeover.emplace(store, perch);

  PollOptions options;
  options.once = args.once;
  options.format = args.format == "jsonl" ? PollFormat::Jsonl : PollFormat::Text;
  if (args.timeout) {
    // Rounded up so that a tiny positive timeout does not become zero: 0.0004 s is 0.4 ms and
    // gives 1 ms. The largest accepted value, 1e9 s, is 1e12 ms and fits in 64 bits.
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*args.timeout * 1000.0)));
  }
  options.interrupt_fd = signals.fd();
  options.note = [](std::string_view text) { note(text); };
  if (args.setup) options.on_watching = [id = args.id] { marker("READY:" + id); };
  // The callback refers to the local takeover, which outlives the poll_messages call. Until it
  // runs, the record keeps its earlier pid and hand_back has nothing to undo.
  if (takeover) options.before_first_wait = [&takeover] { takeover->take(); };
  PollOutcome outcome;
  try {
    outcome = poll_messages(perch, lock, options);
  } catch (...) {
    // A poll that fails must give the perch back as well, or the record would go on naming this
    // process after it has ended.
    if (takeover) takeover->hand_back();
    throw;
  }
  switch (outcome.end) {
    case PollEnd::HandedOut:
      if (takeover) takeover->hand_back();
      return;
    // Stopped and Removed are the two ends that skip hand_back: the record of a perch that was
    // stopped or removed meanwhile is not rewritten.
    case PollEnd::Stopped:
      note("pelk: perch '" + args.id + "' was stopped; poll ends");
      return;
    case PollEnd::Removed:
      note("pelk: perch '" + args.id + "' was removed; poll ends");
      return;
    case PollEnd::TakenOver:
      // Does not disturb the new poller: hand_back writes only while the record still names this
      // process, so a pid the successor has already recorded stays.
      if (takeover) takeover->hand_back();
      note("pelk: poll of '" + args.id + "' handed over to pid " +
           (outcome.taken_over_by ? std::to_string(*outcome.taken_over_by) : std::string("?")) + "; poll ends");
      return;
    case PollEnd::TimedOut:
      if (takeover) takeover->hand_back();
      // Dereferencing the timeout relies on TimedOut being reported only for a poll that was given
      // one.
      throw Error(Exit::TimedOut, "nothing was handed out at '" + args.id + "' for " + seconds_text(*args.timeout) +
                                      " s; poll ends (exit 3)");
    case PollEnd::Interrupted: {
      if (takeover) takeover->hand_back();
      int sig = signals.take();
      // The abbreviation comes without its prefix, "INT" for SIGINT, and is null for a number
      // without a name, which is then printed as a number.
      const char* abbrev = ::sigabbrev_np(sig);
      std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
      // Follows the shell's convention for a process ended by a signal: SIGHUP (1) gives 129,
      // SIGINT (2) gives 130 and SIGTERM (15) gives 143.
      throw Error(static_cast<Exit>(128 + sig), "poll ends on " + name + "; pending messages stay in the inbox");
    }
  }
}

Command poll_command() {
  return {.name = "poll",
          .summary = "Wait at a perch and write the messages that reach it to standard output",
          .arguments = {{"id", "Perch id", true}},
          .options = {{.name = "--setup", .help = "Set the perch up for this poller first"},
                      {.name = "--once", .help = "End after the first hand-out"},
                      {.name = "--takeover",
                       .help = "Replace the perch's running poller: it ends after the message it is writing, this one "
                               "goes on"},
                      {.name = "--format", .value_name = "text|jsonl",
                       .help = "text (default) or jsonl: one JSON object a message and line"},
                      {.name = "--timeout", .value_name = "SECONDS",
                       .help = "End with exit status 3 when SECONDS pass without a hand-out (counted from the start "
                               "and from each hand-out)"}},
          .footer =
              "Each message is written as a line __REPLY_TO__:<from> followed by its body (plus a line feed if the body\n"
              "does not end in one); with --format jsonl as one line {\"id\",\"from\",\"time\",\"deferred\",\"body\"}, the body\n"
              "as \"body_base64\" instead when it is not UTF-8. Deferred messages do not wake the poller; a normal one does,\n"
              "and then every pending message is handed out, in arrival order. A message is done only once it was written\n"
              "whole; one claimed by a poller that died goes back into the inbox. One poller listens at a perch: a second\n"
              "poll exits 1 naming the running one, unless --takeover.\n"
              "Exit status: 0 after a hand-out with --once, or when the perch is stopped, removed or taken over; 1 failed;\n"
              "2 wrong command line; 3 --timeout passed without a hand-out; 128+signal for SIGINT, SIGTERM or SIGHUP.",
          .run = [](const Line& line) { poll(poll_args(line)); }};
}

}  // namespace

// An empty result means the words were not handled and nothing was done, so the caller can still
// parse them in full. A number is the final exit status.
std::optional<int> run_send_directly(int argc, char** argv) {
  // Only the plain forms, with ids that are valid: everything else (help, a missing sender, a
  // bad id, an option anywhere else) goes through the command line parser and its messages.
  if (argc < 4 || argc > 5) return std::nullopt;
  const std::string_view name = argv[1];
  const SendCommand* command = name == kSend.name ? &kSend : name == kDeliver.name ? &kDeliver : nullptr;
  if (!command) return std::nullopt;
  const bool deferred = argc == 5;
  // A fifth word is taken only if it is --deferred and the command allows it: "pelk send b a
  // --deferred" is handled here, while the same words with deliver go to the parser.
  if (deferred && !(command->with_deferred && std::string_view(argv[4]) == "--deferred")) return std::nullopt;
  const std::string target = argv[2], from = argv[3];
  if (!is_valid_id(target) || !is_valid_id(from)) return std::nullopt;
  // The same steps as the command's callback, and the same reporting as run().
  try {
    // The store is opened inside the try block, so a failure there is reported through failed()
    // like one from the delivery itself.
    send_stdin(Store::from_environment(), target, from, deferred);
    return 0;
  } catch (const std::exception& e) {
    return failed(e);
  }
}

void add_messaging_commands(std::vector<Command>& commands) {
  commands.push_back(send_command(kDeliver));
  commands.push_back(send_command(kSend));
  commands.push_back({.name = "reply",
                      .summary = "Answer a perch that has sent you a message",
                      .arguments = {{"target", "Perch to answer", true},
                                    {"my_id", "Your own perch id (default: your own perch)"}},
                      .footer = "The reply body is read from standard input. Only a perch you received a message "
                                "from can be answered.",
                      .run = reply});
  commands.push_back(poll_command());
}

}  // namespace pelk::cli
