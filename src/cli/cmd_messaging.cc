// deliver, send, reply and poll: moving messages between perches.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "caller.h"
#include "error.h"
#include "files.h"
#include "ids.h"
#include "inbox.h"
#include "perch.h"
#include "poller.h"
#include "session.h"

namespace pelk::cli {

namespace {

// The perch `id`; without one, NO_PERCH and exit 1 with `consequence` ("nothing was sent").
Perch existing_perch(const Store& store, const std::string& id, const std::string& consequence) {
  std::optional<Perch> perch = store.find(id);
  if (perch) return *perch;
  marker("NO_PERCH:" + id);
  throw failure("no perch '" + id + "'; " + consequence);
}

// Delivers standard input to `target` and confirms with SENT.
void send_stdin(const Store& store, const std::string& target, const std::string& from, bool deferred) {
  Perch perch = existing_perch(store, target, "nothing was sent");
  Inbox(perch.paths).deliver(MessageHeader{from, utc_now_rfc3339()}, STDIN_FILENO, deferred);
  marker("SENT:" + target);
}

struct SendArgs {
  std::string target;
  std::string from;
  bool deferred = false;
};

// deliver and send differ only in --deferred and in the hint for a sender that cannot be found.
void add_send_command(CLI::App& app, const std::string& name, const std::string& description, bool with_deferred) {
  auto args = std::make_shared<SendArgs>();
  CLI::App* cmd = app.add_subcommand(name, description);
  cmd->add_option("target", args->target, "Perch that receives the message")->required();
  CLI::Option* from = cmd->add_option("from", args->from, "Sender's perch id (default: your own perch)");
  if (with_deferred) cmd->add_flag("--deferred", args->deferred, "Leave the message without waking an idle poller");
  cmd->footer("The message body is read from standard input, byte for byte.");
  cmd->callback([args, from, name] {
    validate_id(args->target, "target perch id");
    if (from->count() > 0) validate_id(args->from, "sender perch id");
    Store store = Store::from_environment();
    if (from->count() == 0) {
      std::string forms = "pelk " + name + " " + args->target + " <from>";
      if (name != "send") forms += " (or pelk send " + args->target + " <from>)";
      args->from = caller_perch(store, forms).id;
    }
    send_stdin(store, args->target, args->from, args->deferred);
  });
}

void add_reply_command(CLI::App& app) {
  auto target = std::make_shared<std::string>();
  auto my_id = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("reply", "Answer a perch that has sent you a message");
  cmd->add_option("target", *target, "Perch to answer")->required();
  CLI::Option* mine = cmd->add_option("my_id", *my_id, "Your own perch id (default: your own perch)");
  cmd->footer("The reply body is read from standard input. Only a perch you received a message from can be answered.");
  cmd->callback([target, my_id, mine] {
    validate_id(*target, "target perch id");
    if (mine->count() > 0) validate_id(*my_id, "perch id");
    Store store = Store::from_environment();
    std::optional<Perch> me;
    if (mine->count() == 0) {
      me = caller_perch(store, "pelk reply " + *target + " <my_id>");
    } else {
      me = store.find(*my_id);
      if (!me) note("pelk: no perch '" + *my_id + "'");
    }
    if (!me || !Inbox(me->paths).has_message_from(*target)) {
      marker("NO_MESSAGES:" + *target);
      throw failure("no message from '" + *target + "' to reply to");
    }
    Perch to = existing_perch(store, *target, "the reply was not sent");
    Inbox(to.paths).deliver(MessageHeader{me->id, utc_now_rfc3339()}, STDIN_FILENO, false);
    marker("REPLIED:" + *target);
  });
}

// SIGINT, SIGTERM and SIGHUP arrive on a descriptor that the poller waits on, so a signal never
// lands between claiming a message and writing it out.
class SignalDescriptor {
 public:
  SignalDescriptor() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    if (::sigprocmask(SIG_BLOCK, &set_, nullptr) != 0) throw failure(errno_text("cannot block signals", errno));
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) throw failure(errno_text("cannot receive signals (signalfd)", errno));
  }
  ~SignalDescriptor() { ::close(fd_); }
  SignalDescriptor(const SignalDescriptor&) = delete;
  SignalDescriptor& operator=(const SignalDescriptor&) = delete;

  int fd() const { return fd_; }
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
    RecordRead record_read = read();
    previous_ = record_read.record->pid();
    Record record = *record_read.record;
    record.set_pid(::getpid());
    store_.write_record(perch_, record);
    taken_ = true;
  }

  void hand_back() const {
    if (!taken_ || !previous_) return;
    RecordRead read = store_.read_record(perch_);
    if (!read.ok() || read.record->pid() != ::getpid()) return;  // someone else took over since
    Record record = *read.record;
    record.set_pid(*previous_);
    store_.write_record(perch_, record);
  }

 private:
  RecordRead read() const {
    RecordRead record_read = store_.read_record(perch_);
    if (!record_read.ok()) {
      throw failure("cannot read the record of perch '" + perch_.id + "' (" + record_read.error +
                    "); pelk poll " + perch_.id + " --setup rewrites it");
    }
    return record_read;
  }

  const Store& store_;
  const Perch& perch_;
  bool taken_ = false;
  std::optional<std::int64_t> previous_;
};

struct PollArgs {
  std::string id;
  bool setup = false;
  bool once = false;
};

void add_poll_command(CLI::App& app) {
  auto args = std::make_shared<PollArgs>();
  CLI::App* cmd = app.add_subcommand("poll", "Wait at a perch and write the messages that reach it to standard output");
  cmd->add_option("id", args->id, "Perch id")->required();
  cmd->add_flag("--setup", args->setup, "Set the perch up for this poller first");
  cmd->add_flag("--once", args->once, "End after the first hand-out");
  cmd->footer(
      "Each message is written as a line __REPLY_TO__:<from> followed by its body. Deferred messages do not\n"
      "wake the poller; a normal one does, and then every pending message is handed out, in arrival order.\n"
      "The poll ends when the perch is stopped or removed, or on SIGINT, SIGTERM or SIGHUP (exit 128+signal).");
  cmd->callback([args] {
    validate_id(args->id, "perch id");
    Store store = Store::from_environment();
    // Blocked before anything is claimed, so a signal can only end the poll between messages.
    SignalDescriptor signals;
    ::signal(SIGPIPE, SIG_IGN);
    Perch perch = [&] {
      if (!args->setup) return existing_perch(store, args->id, "set it up with pelk poll " + args->id + " --setup");
      std::optional<std::string> session = session_from_environment();
      Perch made = store.setup(args->id, ::getpid(), session.value_or(""));
      if (session) write_session_file(store.layout(), *session, args->id);
      return made;
    }();
    if (!args->setup && !path_exists(perch.paths.ready())) {
      throw failure("perch '" + args->id + "' is stopped; revive it with pelk setup " + args->id +
                    " or pelk poll " + args->id + " --setup");
    }
    make_dirs(perch.paths.inbox());
    std::optional<PidTakeover> takeover;
    if (!args->setup) takeover.emplace(store, perch);

    PollOptions options;
    options.once = args->once;
    options.interrupt_fd = signals.fd();
    options.note = [](std::string_view text) { note(text); };
    if (args->setup) options.on_watching = [id = args->id] { marker("READY:" + id); };
    if (takeover) options.before_first_wait = [&takeover] { takeover->take(); };
    PollOutcome outcome;
    try {
      outcome = poll_messages(perch, options);
    } catch (...) {
      if (takeover) takeover->hand_back();
      throw;
    }
    switch (outcome.end) {
      case PollEnd::HandedOut:
        if (takeover) takeover->hand_back();
        return;
      case PollEnd::Stopped:
        note("pelk: perch '" + args->id + "' was stopped; poll ends");
        return;
      case PollEnd::Removed:
        note("pelk: perch '" + args->id + "' was removed; poll ends");
        return;
      case PollEnd::Interrupted: {
        if (takeover) takeover->hand_back();
        int sig = signals.take();
        const char* abbrev = ::sigabbrev_np(sig);
        std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
        throw Error(static_cast<Exit>(128 + sig), "poll ends on " + name + "; pending messages stay in the inbox");
      }
    }
  });
}

}  // namespace

void add_messaging_commands(Commands& commands) {
  commands.add("deliver", [](CLI::App& app) {
    add_send_command(app, "deliver", "Deliver standard input as a message to a perch", false);
  });
  commands.add("send", [](CLI::App& app) {
    add_send_command(app, "send", "Send standard input as a message to a perch", true);
  });
  commands.add("reply", add_reply_command);
  commands.add("poll", add_poll_command);
}

}  // namespace pelk::cli
