// The commands that act for the caller's own perch: reboot, and live mode: the Self's side
// (commune, psyche-download, signoff), which talks to the Self's Psyche at "<self_id>-psyche",
// and the Psyche's runner and the user's console (start, run, status, budget, directive).
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app.h"
#include "cli/caller.h"
#include "live/budget.h"
#include "live/console.h"
#include "live/host_command.h"
#include "live/limits.h"
#include "live/prompt_template.h"
#include "live/psyche.h"
#include "live/pulses.h"
#include "live/runner.h"
#include "live/runner_state.h"
#include "live/start.h"
#include "live/status.h"
#include "posix/signal_fd.h"
#include "process/process.h"
#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "store/message.h"
#include "store/perch.h"
#include "store/poll_format.h"
#include "store/sender.h"
#include "store/session.h"

namespace pelk::cli {

namespace {

// What a live command line names: the Self (unset: the caller's own perch) and, for signoff,
// whether the Psyche keeps its context.
struct LiveLine {
  // Set by read_words after validate_id has accepted the word. Whether it is set matters beyond
  // the name itself: self_as_sender passes that on to check_sender.
  std::optional<std::string> self_id;
  // A signoff without the word keeps the context; a leading "false" is what clears this. The other
  // live commands that use LiveLine do not look at it.
  bool keep_context = true;
};

// The parser only collects the words after a live command; their meaning is decided here, so
// that no word ("true", a perch named like a sibling command, one word too many) ever ends in
// the parser's help text. A word that is no valid id is refused like any other bad id.
LiveLine read_words(const std::string& command, std::vector<std::string> words, bool takes_keep_context) {
  // Quoted in the three usage errors below, for signoff as "pelk live signoff [true|false]
  // [<self_id>]".
  const std::string form = "pelk live " + command + (takes_keep_context ? " [true|false]" : "") + " [<self_id>]";
  // Goes over the whole list before a word gets a meaning, so "signoff true --x" is refused as an
  // unknown option and not as a bad self id. The empty() test has to come first, since front() on
  // an empty string is undefined; an empty word passes on to the checks below.
  for (const std::string& word : words) {
    if (!word.empty() && word.front() == '-') {
      throw usage_error("live " + command + ": unknown option '" + word + "'; expected: " + form);
    }
  }
  LiveLine line;
  // A leading true or false is taken as the choice and removed, so that at most the self id should
  // remain. "signoff false ann" gives keep_context false and the Self ann, "signoff ann" keeps the
  // default, and "signoff true true" takes the second word as the self id.
  if (takes_keep_context && !words.empty() && (words.front() == "true" || words.front() == "false")) {
    line.keep_context = words.front() == "true";
    words.erase(words.begin());
  } else if (takes_keep_context && words.size() == 2) {
    // "signoff no ann" ends here and the message names "no". Without this branch the next check
    // would blame "ann", the word that is in its right place.
    throw usage_error("live " + command + ": expected true or false before the self id, got '" + words.front() +
                      "'; expected: " + form);
  }
  // Counts what is left once a true or false has been removed: "signoff true a b" reports b, and
  // "commune a b" reports b too.
  if (words.size() > 1) {
    throw usage_error("live " + command + ": unexpected argument '" + words[1] + "'; expected: " + form);
  }
  if (!words.empty()) {
    validate_id(words.front(), "self id");
    line.self_id = words.front();
  }
  return line;
}

std::string self_or_caller(Context& context, const LiveLine& line, std::string_view explicit_form) {
  return line.self_id ? *line.self_id : caller_perch(context, explicit_form).id;
}

// The Self as the sender of what it tells its Psyche: checked as every sender is (check_sender).
SenderBasis self_as_sender(Context& context, const LiveLine& line, const std::string& self) {
  // The last argument is true when the self id was not on the command line and came from
  // caller_perch. commune and signoff call this before they look for the Psyche's perch, so a
  // sender that check_sender refuses ends the command with nothing delivered.
  return check_sender(context.store(), Address{self, std::nullopt}, session_of(context.environment()), !line.self_id)
      .by;
}

// The Self's Psyche, which must have a perch to be talked to.
Perch psyche_perch(Context& context, const std::string& self_id) {
  // Looks for a perch, not for a running Psyche: messages can wait in a perch whose runner is
  // gone, so callers that need a runner ask live::running_psyche as well. The NO_PERCH marker goes
  // out before the exception, giving scripts a fixed word and people the command to run.
  const std::string id = live::psyche_id(self_id);
  std::optional<Perch> perch = context.store().find(id);
  if (!perch) {
    context.marker("NO_PERCH:" + id);
    throw failure("the Psyche of '" + self_id + "' is not running: there is no perch '" + id +
                  "'; start it with: pelk live start " + self_id);
  }
  return *perch;
}

// A live command: its words (all of them, after a "--" too) are read by read_words.
Command live_command(std::string_view name, std::string_view summary, bool takes_keep_context,
                     void (*act)(Context&, const LiveLine&)) {
  // The lambda keeps name as a view, so the text must live as long as the command list;
  // add_live_commands passes string literals. act is a plain function pointer, which lets commands
  // with the same signature share one way of reading their words.
  return {
      .name = name,
      .summary = summary,
      .footer = std::string("Arguments:\n") +
                (takes_keep_context ? "  true|false   whether the Psyche keeps its context (default: true)\n" : "") +
                "  <self_id>    the Self (default: your own perch, from PELK_SESSION_ID)",
      .takes_words = true,
      .run = [name, takes_keep_context, act](Context& context, const Line& line) {
        act(context, read_words(std::string(name), line.words(), takes_keep_context));
      }};
}

// The sender and the Psyche's perch are settled before standard input is read, so a commune that
// cannot be delivered consumes no input.
void commune(Context& context, const LiveLine& line) {
  std::string self = self_or_caller(context, line, "pelk live commune <self_id>");
  const SenderBasis by = self_as_sender(context, line, self);
  Perch psyche = psyche_perch(context, self);
  live::deliver(psyche, self, "[COMMUNE]\n" + context.read_input(), by);
  context.marker("COMMUNED:" + psyche.id);
  // Asked after the delivery, and it decides on the note alone. The message is already in the
  // perch, so the marker stands and the command succeeds with or without a runner.
  if (!live::running_psyche(context.store(), self)) {
    context.note("pelk: no Psyche runs for " + self + " now; the commune waits in " + psyche.id +
                 " for the next one (pelk live start " + self + ")");
  }
}

// Sends a request and returns without waiting for the Psyche to end. The choice in keep_context
// travels inside the message that live::signoff_request builds, so it still holds if a later
// Psyche is the one to read it.
void signoff(Context& context, const LiveLine& line) {
  std::string self = self_or_caller(context, line, "pelk live signoff [true|false] <self_id>");
  const SenderBasis by = self_as_sender(context, line, self);
  Perch psyche = psyche_perch(context, self);
  live::deliver(psyche, self, live::signoff_request(line.keep_context), by);
  context.marker("SIGNOFF_SENT:" + psyche.id);
  if (!live::running_psyche(context.store(), self)) {
    context.note("pelk: no Psyche runs for " + self + " now, so nothing ends; the next one gets the message (and " +
                 (line.keep_context ? "saves" : "saves nothing") + "), then goes on");
  }
}

// Works from the saved file alone: neither the Psyche's perch nor a runner is needed, so the
// context can be read after a signoff. A file that is there but empty counts as saved and prints
// nothing.
void psyche_download(Context& context, const LiveLine& line) {
  const Store& store = context.store();
  std::string self = self_or_caller(context, line, "pelk live psyche-download <self_id>");
  fs::path file = live::saved_context(store.root(), self);
  std::optional<std::string> saved = read_file(file);
  if (!saved) {
    throw failure("no saved live context for '" + self + "': " + file.string() +
                  " does not exist (the Psyche writes it when it saves its context)");
  }
  context.out(*saved);
}

// ---- the Psyche's runner and the user's console ----

// The Self a live command line names, or the caller's own perch; it must have a perch.
std::string named_self(Context& context, const Line& line, std::string_view explicit_form) {
  // A given id is checked here for its form, not for a perch of that name. live_self adds the
  // perch check for start and run; status, budget and directive look at the Psyche themselves.
  const std::optional<std::string> given = line.argument("self_id");
  if (given) validate_id(*given, "self id");
  const std::string self = given ? *given : caller_perch(context, explicit_form).id;
  live::psyche_id(self);  // a self id too long for a Psyche is refused before anything else
  return self;
}

// The Self that `live run` or `live start` runs a Psyche for: live mode follows its perch.
std::string live_self(Context& context, const Line& line, std::string_view explicit_form) {
  const std::string self = named_self(context, line, explicit_form);
  // Called for its refusal, so the result is not kept. It runs before a runner or a child process
  // is started, and the hint carries the self id so that it can be copied as it stands.
  existing_perch(context, self,
                 "live mode follows a perch: set it up first (pelk watch " + self +
                     " --setup under the Monitor tool, or pelk setup " + self + ")");
  return self;
}

// In seconds. The help text of --period repeats the number and has to change with it.
constexpr std::uint64_t kDefaultPeriod = 300;

// The program of this pelk; std::nullopt when the kernel does not say.
std::optional<fs::path> own_program() {
  // readlink does not end its result with a null byte, so the string is built from the returned
  // length and not from the buffer alone.
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(exe, static_cast<std::size_t>(n)));
}

// Beside an installed pelk (<prefix>/bin/pelk: <prefix>/share/...), else in the source tree it
// was built from.
fs::path template_path(const Line& line) {
  // A template named by the user is returned without a search, so a wrong path is not silently
  // replaced by an installed template. It is made absolute against the working directory of this
  // process.
  if (std::optional<std::string> given = line.value("--template")) return fs::absolute(*given);
  std::vector<fs::path> candidates;
  // Two steps up from the program give the prefix: /opt/pelk/bin/pelk leads to /opt/pelk, and the
  // path below it is appended. If the program cannot be found, the source tree is the one
  // candidate left.
  if (std::optional<fs::path> program = own_program()) {
    candidates.push_back(program->parent_path().parent_path() / live::kTemplateBelowShare);
  }
  candidates.push_back(fs::path(PELK_SOURCE_DIR) / live::kTemplateInSource);
  return live::find_template(candidates);
}

std::vector<std::string> inherited_variables(const Environment& environment) {
  std::vector<std::string> variables;
  // The array ends with a null pointer, as environ does. Testing entry first makes a missing array
  // give an empty list.
  for (const char* const* entry = environment.inherited; entry && *entry; ++entry) variables.emplace_back(*entry);
  return variables;
}

// Shared by live_start, which finds the runner before starting one, and live_run, which learns of
// it from run_psyche. An unknown pid shows as "?".
std::string runner_note(const std::string& self, std::optional<std::int64_t> pid) {
  return "pelk: a Psyche runs for " + self + " already (runner pid " + (pid ? std::to_string(*pid) : "?") +
         "); nothing was started";
}

// The limits given on the command line, over `limits`.
live::Limits limits_of(const Line& line, live::Limits limits) {
  // Replaces just the limits that were given, so the base decides the rest: live.json's values in
  // live_run, the running Psyche's in live_budget. The test is for presence and not for a value
  // above zero, because 0 is a real setting that means no limit.
  if (std::optional<double> usd = line.number("--budget-hour")) limits.budget_hour_usd = *usd;
  if (std::optional<double> usd = line.number("--budget-day")) limits.budget_day_usd = *usd;
  if (std::optional<std::uint64_t> turns = line.whole("--turns-hour")) limits.turns_hour = *turns;
  return limits;
}

// Gathers settings from the command line, live.json and the environment, then stays in run_psyche
// until the Psyche ends. The callbacks capture locals of this function by reference, which holds
// because run_psyche is called from here and they are not used after it returns.
void live_run(Context& context, const Line& line) {
  const std::string self = live_self(context, line, "pelk live run <self_id>");
  const std::string psyche = live::psyche_id(self);
  const live::LiveSettings defaults = live::read_live_settings(context.store().root());
  // One descriptor carries both the signals that end the runner and the one that announces new
  // limits, so whoever reads it must tell them apart; limits_changed below does that.
  posix::SignalFd signals({SIGINT, SIGTERM, SIGHUP, live::kLimitsSignal});
  ::signal(SIGPIPE, SIG_IGN);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) throw failure(errno_text("cannot tell the working directory", errno));
  live::RunnerSettings settings;
  settings.self_id = self;
  settings.period = std::chrono::seconds(line.whole("--period").value_or(kDefaultPeriod));
  settings.template_path = template_path(line);
  settings.host_program = context.environment().agent_host.value_or(std::string(live::kDefaultAgentHost));
  settings.host_environment = live::host_environment(inherited_variables(context.environment()));
  settings.working_dir = cwd;
  // Without the option the supervision settings keep their own default, which this function does
  // not know. The help text of --turn-limit states it too.
  if (std::optional<std::uint64_t> limit = line.whole("--turn-limit"))
    settings.supervision.turn_limit = std::chrono::seconds(*limit);
  // live.json is the base and the command line goes over it one limit at a time: "--budget-hour 2"
  // alone leaves the day and turn limits from the file in force.
  settings.limits = limits_of(line, defaults.limits);
  settings.context_bound_tokens = defaults.context_bound_tokens;
  // Quietly: once `live start` has read the marker, nobody reads on.
  settings.console = [&context](std::string_view text) { context.err("pelk live: " + std::string(text) + "\n"); };
  settings.interrupt_fd = signals.fd();
  std::optional<int> ended_by;
  // Takes one signal off the descriptor. The limits signal gives true and the runner goes on;
  // another signal gives false and is kept in ended_by, because once taken it cannot be read again
  // when the exit status is worked out.
  settings.limits_changed = [&signals, &ended_by] {
    const int sig = signals.take();
    if (sig == live::kLimitsSignal) return true;
    ended_by = sig;
    return false;
  };
  // live_start waits for exactly this text, "LIVE:" and the Psyche's id, on the runner's standard
  // error. A change here needs the same change there.
  settings.on_running = [&context](const std::string& id) { context.marker("LIVE:" + id); };
  const live::RunnerOutcome outcome = live::run_psyche(context.store(), settings);
  switch (outcome.end) {
    // A runner that is already there counts as success and prints the same marker as on_running. A
    // live_start that lost a race to another one therefore still sees what it waits for.
    case live::RunnerEnd::AlreadyRunning:
      context.marker("LIVE:" + psyche);
      context.note(runner_note(self, outcome.other_runner));
      return;
    case live::RunnerEnd::SignedOff:
      context.note("pelk: the Psyche of " + self + " signed off; " + psyche + " is stopped");
      return;
    case live::RunnerEnd::Stopped:
      context.note("pelk: " + psyche + " was stopped; the Psyche ends");
      return;
    case live::RunnerEnd::Removed:
      context.note("pelk: " + psyche + " was removed; the Psyche ends");
      return;
    case live::RunnerEnd::TakenOver:
      context.note("pelk: another poller took " + psyche + " over; the Psyche ends");
      return;
    case live::RunnerEnd::GaveUp:
      throw failure("the Psyche of " + self + " ended: " + outcome.why);
    // Uses the signal that limits_changed took, or takes it now if that callback did not. value_or
    // would not do, since it evaluates its argument in either case and would take a second signal.
    // The status follows the shell's convention: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
    case live::RunnerEnd::Interrupted: {
      const int sig = ended_by ? *ended_by : signals.take();
      throw Error(static_cast<Exit>(128 + sig), "the Psyche of " + self + " ends on " + posix::signal_name(sig) + "; " +
                                                    psyche + " is stopped, its messages kept");
    }
  }
}

// `live run` detached: in a session and process group of its own, so that it outlives the
// caller's shell. What the runner prints is passed on until the Psyche runs.
void live_start(Context& context, const Line& line) {
  const std::string self = live_self(context, line, "pelk live start <self_id>");
  const std::string psyche = live::psyche_id(self);
  // Saves starting a process when a runner is known. It does not replace the check in live_run,
  // because another runner can appear between this look and the start of the child.
  if (std::optional<std::int64_t> runner = live::running_psyche(context.store(), self)) {
    context.marker("LIVE:" + psyche);
    context.note(runner_note(self, runner));
    return;
  }
  // The runner is started from the program file of this process, so it is the same pelk even when
  // the PATH would find a different one.
  const std::optional<fs::path> program = own_program();
  if (!program) throw failure(errno_text("cannot find pelk's own program to start the runner", errno));
  std::vector<std::string> args = {"live", "run", self};
  // These names must match kRunnerOptions. An option added there but not here would be accepted by
  // start and then silently not reach the runner. Values go on as typed and are parsed again by
  // live run; the template path alone is made absolute, so that it means the same file whatever
  // directory the runner starts in.
  for (const char* option :
       {"--period", "--template", "--turn-limit", "--budget-hour", "--budget-day", "--turns-hour"}) {
    if (std::optional<std::string> value = line.value(option)) {
      args.insert(args.end(),
                  {option, option == std::string_view("--template") ? fs::absolute(*value).string() : *value});
    }
  }
  process::Child runner = live::start_detached(program->string(), args);
  posix::UniqueFd out = std::move(*runner.take_stderr());
  const std::string marker = "LIVE:" + psyche;
  // A fixed point on the steady clock, so neither the number of lines the runner prints nor a
  // change of the wall clock stretches the wait. The 60 is repeated in the message for the
  // timeout.
  const process::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const live::StartEnd end = live::await_marker(
      out.get(), marker, deadline, [&context](std::string_view text) { context.err(std::string(text) + "\n"); });
  switch (end) {
    case live::StartEnd::Marked:
      context.note("pelk: the Psyche of " + self + " runs (runner pid " + std::to_string(runner.id()) +
                   ", detached); pelk live status " + self + " tells how it does");
      return;
    case live::StartEnd::TimedOut:
      // Signals the whole process group, so that processes the runner started in it are reached
      // too. live_run handles SIGTERM as an interruption and reports it through its own exit
      // status.
      runner.kill_group(SIGTERM);
      throw failure("the Psyche of " + self + " did not start within 60 s; it was ended (see its log, " +
                    live::live_files(psyche_perch(context, self).paths).log().string() + ")");
    case live::StartEnd::Ended:
      break;
  }
  // Reached when the runner's output ended without the marker, so the process is finished or about
  // to be and its status can be collected.
  const process::ExitStatus status = runner.wait();
  // Passes the runner's own code on, so a wrong command line found by live run still ends start
  // with 2. A code of 0 becomes Exit::Failure: without the marker the Psyche did not start, and
  // start must not report success.
  throw Error(status.code() > 0 ? static_cast<Exit>(status.code()) : Exit::Failure,
              "the Psyche of " + self + " did not start (its runner ended with " + status.describe() + ")");
}

void live_status(Context& context, const Line& line) {
  const std::string self = named_self(context, line, "pelk live status <self_id>");
  // Status and time are read once and used for the whole report, so that its parts agree with each
  // other.
  const live::PsycheStatus status = live::read_status(context.store(), self);
  const live::WallTime now = live::wall_now();
  if (line.flag("--json")) {
    context.out(live::status_json(status, now));
  } else {
    context.err(live::status_text(status, now));
  }
  // Comes after the output on purpose of the exit status: the report is printed even when no
  // runner is there, and the exception then tells scripts that none runs.
  if (!status.runner) throw failure("no Psyche runs for " + self + "; start one with: pelk live start " + self);
}

// Shows the limits of a running Psyche, and what it spent against them; changes those given.
void live_budget(Context& context, const Line& line) {
  const std::string self = named_self(context, line, "pelk live budget <self_id>");
  live::PsycheStatus status = live::read_status(context.store(), self);
  // Limits are held by a running Psyche, so without a runner there is nothing to show or change.
  // The message names the two places where limits can be set ahead of a start.
  if (!status.runner || !status.perch) {
    throw failure("no Psyche runs for " + self + "; a Psyche takes its limits when it starts: pelk live start " + self +
                  " [--budget-hour <usd>] [--budget-day <usd>] [--turns-hour <n>], or " +
                  live::live_settings_file(context.store().root()).string() + " for every Psyche");
  }
  if (!status.state) {
    throw failure("the runner of " + status.psyche_id + " has no state to show" +
                  (status.unreadable.empty() ? "" : " (" + status.unreadable + ")"));
  }
  // Starts from the limits in force, so options that were not given keep their values. With 1 an
  // hour, 4 a day and 60 turns, "--budget-hour 2" asks for 2, 4 and 60.
  const live::Limits wanted = limits_of(line, status.state->limits);
  // Equal limits mean nothing to change, either because no option was given or because the values
  // are the same. The command then just shows them, and the BUDGET_SET marker stays away.
  if (!(wanted == status.state->limits)) {
    // Waits up to 10 seconds for the runner to take the limits, so BUDGET_SET means they are in
    // force and not merely requested. The failure text repeats the 10.
    if (!live::change_limits(*status.perch, *status.runner, wanted, std::chrono::seconds(10))) {
      throw failure("the runner of " + status.psyche_id + " (pid " + std::to_string(*status.runner) +
                    ") did not take the new limits within 10 s; see its log, " +
                    live::live_files(status.perch->paths).log().string());
    }
    status = live::read_status(context.store(), self);
    context.marker("BUDGET_SET:" + status.psyche_id);
  }
  const live::WallTime now = live::wall_now();
  std::string report = status.psyche_id + ": limits " + live::limits_text(status.state->limits) +
                       "\n  spent: " + live::spend_text(*status.state, now) + "\n";
  // Uses the same time as the spending above it, so the sums and the pause are judged against the
  // same sliding windows.
  if (std::optional<std::string> held = live::hold_text(*status.state, now)) report += "  PAUSED: " + *held + "\n";
  context.err(report);
}

void live_directive(Context& context, const Line& line) {
  // Sends one message and waits for its answer. The perch and the runner are checked before
  // standard input is read, so a directive that nobody would handle is refused without being
  // consumed or left in the inbox.
  const std::string self = named_self(context, line, "pelk live directive <self_id>");
  const std::optional<double> timeout = line.number("--timeout");
  const Perch psyche = psyche_perch(context, self);
  if (!live::running_psyche(context.store(), self)) {
    throw failure("no Psyche runs for " + self + " (" + psyche.id +
                  " has no runner); nothing was sent. Start one with: pelk live start " + self);
  }
  const std::string text = context.read_input();
  // Input made up of spaces, tabs and line ends counts as empty: a lone newline is refused here,
  // before anything is delivered. Other text is sent unchanged, with its surrounding whitespace.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw failure("the directive is empty; nothing was sent");
  // Set up before the delivery, so that an interrupt during the wait comes through the descriptor
  // given to await_answer and can be reported together with what happens to the directive.
  posix::SignalFd signals({SIGINT, SIGTERM, SIGHUP});
  // The Psyche's own id is the sender, unlike in commune and signoff, where the Self is. The
  // returned name yields the message id, by which await_answer finds the reply to this directive
  // among others.
  const std::string name = live::deliver(psyche, psyche.id, std::string(live::kDirectiveMarker) + " " + text);
  const std::string id(message_id(name));
  context.note("pelk: directive " + id + " sent to " + psyche.id + "; waiting for its [REPLY]");
  // A pause does not end the command. It is reported because the wait may then last until the
  // window allows a turn or the limits are raised, and with --timeout it may run out first.
  if (const live::PsycheStatus status = live::read_status(context.store(), self); status.state) {
    if (std::optional<std::string> held = live::hold_text(*status.state, live::wall_now())) {
      context.note("pelk: the Psyche is paused: " + *held + "; the directive waits (pelk live budget " + self +
                   " raises the limits)");
    }
  }
  // Left unset without --timeout, which means waiting for as long as the Psyche runs.
  std::optional<std::chrono::milliseconds> wait;
  if (timeout) wait = timeout_ms(*timeout);
  const live::AwaitedAnswer answer = live::await_answer(context.store(), self, id, wait, signals.fd());
  switch (answer.end) {
    case live::AnswerWait::Answered:
      // An answer without a reply means the Psyche dealt with the directive but marked nothing for
      // the sender. That is a failure here, since the caller reads the reply from standard output
      // and would otherwise see an empty success.
      if (!answer.answer.reply)
        throw failure("the Psyche handled the directive without a reply: " + answer.answer.note);
      // Adds a line end if the reply has none, so the output ends in exactly the newline it had or
      // the one added here.
      context.out(*answer.answer.reply + (answer.answer.reply->ends_with('\n') ? "" : "\n"));
      return;
    case live::AnswerWait::TimedOut:
      // The option is quoted as the user typed it. Giving up ends the wait alone: the message has
      // been delivered and is not taken back.
      throw Error(Exit::TimedOut, "no reply within " + *line.value("--timeout") +
                                      " s; the directive stays with the Psyche, which still handles it (exit 3)");
    case live::AnswerWait::PsycheEnded:
      throw failure("the Psyche of " + self + " ended before it answered the directive");
    // The signal is still on the descriptor here, as nothing in this function has taken it before.
    // SIGINT, 2, gives exit status 130.
    case live::AnswerWait::Interrupted: {
      const int sig = signals.take();
      throw Error(static_cast<Exit>(128 + sig),
                  "stopped waiting on " + posix::signal_name(sig) + "; the directive stays with the Psyche");
    }
  }
}

// Shared by the runner's options and those of live budget, so both accept the same range. Zero is
// allowed because it stands for no limit, and fractions such as 0.5 pass because whole is not set.
constexpr Number kDollars{.least = 0, .what = "a number of US dollars"};
constexpr Number kTurns{.whole = true, .least = 0, .what = "a whole number of turns"};

// Used by both start and run, so the two accept the same command line. start hands these options
// on by name, which ties this list to the one in live_start.
const std::vector<Option> kRunnerOptions = {
    {.name = "--period",
     .value_name = "SECONDS",
     .help = "Seconds between two pulses (default: 300)",
     .number = Number{.whole = true, .least = 1, .most = 86400, .what = "a whole number of seconds"}},
    {.name = "--template",
     .value_name = "FILE",
     .help = "The Psyche's prompt template (default: share/pelk/plugin/qev/prompts/psyche.md beside pelk)"},
    {.name = "--turn-limit",
     .value_name = "SECONDS",
     .help = "End and restart an agent host that gives no result for this long (default: 600)",
     .number = Number{.whole = true, .least = 10, .most = 86400, .what = "a whole number of seconds"}},
    {.name = "--budget-hour",
     .value_name = "USD",
     .help = "Spend at most this many US dollars in any hour, as the agent host reports its cost; 0: no limit "
             "(default: live.json's budget_hour_usd, else 1)",
     .number = kDollars},
    {.name = "--budget-day",
     .value_name = "USD",
     .help = "Spend at most this many US dollars in any 24 hours; 0: no limit (default: live.json's budget_day_usd, "
             "else 4)",
     .number = kDollars},
    {.name = "--turns-hour",
     .value_name = "N",
     .help = "Take at most this many turns in any hour, pulses included; 0: no limit (default: live.json's "
             "turns_hour, else 60)",
     .number = kTurns}};

// The names are the same as in kRunnerOptions because limits_of reads them by name for both
// commands. There is no default here: an option left out leaves that limit as it is.
const std::vector<Option> kBudgetOptions = {
    {.name = "--budget-hour",
     .value_name = "USD",
     .help = "The new limit of US dollars an hour; 0: none",
     .number = kDollars},
    {.name = "--budget-day",
     .value_name = "USD",
     .help = "The new limit of US dollars a day; 0: none",
     .number = kDollars},
    {.name = "--turns-hour", .value_name = "N", .help = "The new limit of turns an hour; 0: none", .number = kTurns}};

// The common part of the help for start and run; each adds its own exit statuses. It describes
// what the runner does, so a change in that behaviour or in the limits needs a change here as
// well.
constexpr const char* kRunnerFooter =
    "The Psyche is a session of the agent host (PELK_AGENT_HOST, default: claude on the PATH) in its stream-json\n"
    "mode, with the template filled in as its system prompt, the state root as its working directory and only\n"
    "the tools Read, Write and Edit; it may write agents/<self_id>/live_context.md alone. The runner is the one\n"
    "poller of <self_id>-psyche: it hands each message to the Psyche as one turn and delivers what the Psyche's\n"
    "answer marks ([REPLY] to the sender, [NOTIFY] and [COMMUNE] to the Self); it sends a [PULSE] every period\n"
    "and the pulses the Self schedules ([SCHEDULE_PULSE] in=<seconds> note=<text>); it routes the project context\n"
    "of each save to projects/<project>/context.md; it restarts a host that ends (at most 3 times in 10 minutes)\n"
    "and ends after the Self's [INIT_SIGNOFF]. Its log and state are in the perch's live/ folder.\n"
    "While a limit holds (--budget-hour, --budget-day, --turns-hour: sliding windows of the last hour and 24\n"
    "hours) it hands out nothing and tells the Self once; it goes on when the window allows, or when pelk live\n"
    "budget raises the limit. The defaults and the context bound (context_bound_tokens) come from the state\n"
    "root's live.json.";

void reboot(Context& context, const Line& line) {
  const std::optional<std::string> id = line.argument("id");
  if (id) validate_id(*id, "perch id");
  const Store& store = context.store();
  std::string perch_id = id ? *id : caller_perch(context, "pelk reboot <id>").id;
  const std::optional<std::string> session = session_of(context.environment());
  // This is what separates reboot from setup: claim_perch also serves setup, which creates a
  // perch, so a mistyped id has to be refused before the claim. Otherwise it could leave a new,
  // empty perch where the caller expected an old inbox.
  if (!store.find(perch_id)) {
    context.marker("NO_PERCH:" + perch_id);
    throw failure("no perch '" + perch_id + "' to take over; create it with: pelk setup " + perch_id);
  }
  // The perch belongs to whoever ran pelk, not to this short-lived process.
  claim_perch(store, perch_id, {.pid = ::getppid(), .session = session, .takeover = line.flag("--takeover")});
  // The same marker as setup prints, so a script can wait for READY without knowing which of the
  // two commands ran.
  context.marker("READY:" + perch_id);
}

}  // namespace

void add_live_commands(std::vector<Command>& commands) {
  commands.push_back(
      {.name = "reboot",
       .summary = "Take a perch over for the calling process, keeping its inbox",
       .arguments = {{"id", "Perch id (default: your own perch, from PELK_SESSION_ID)"}},
       .options = {{.name = "--takeover", .help = "Take the perch over from another live session (else refused)"}},
       .run = reboot});
  // The first three subcommands go through live_command and read their words themselves. The other
  // four declare self_id and options for the parser, and use named_self or live_self to fill in a
  // missing id.
  commands.push_back(
      {.name = "live",
       .summary = "Live mode: a Self's Psyche (<self_id>-psyche), started, talked to and signed off",
       .subcommands = {
           live_command("commune", "Send standard input to your Psyche", false, commune),
           live_command("psyche-download", "Print the context your Psyche saved", false, psyche_download),
           live_command("signoff", "Ask your Psyche to save its context (unless false) and end", true, signoff),
           {.name = "start",
            .summary = "Start the Self's Psyche, detached; LIVE:<self_id>-psyche once it runs",
            .arguments = {{"self_id", "The Self (default: your own perch, from PELK_SESSION_ID)"}},
            .options = kRunnerOptions,
            .footer =
                std::string(kRunnerFooter) +
                "\n`start` runs `live run` in a session of its own and returns once the Psyche runs; a Psyche\n"
                "that runs already is not started twice (the same marker, exit 0).\n"
                "Exit status: 0 the Psyche runs; 1 it could not start (the reason: a missing Self or agent host,\n"
                "a template that cannot be used); 2 wrong command line.",
            .run = live_start},
           {.name = "run",
            .summary = "Run the Self's Psyche in the foreground, printing its log",
            .arguments = {{"self_id", "The Self (default: your own perch, from PELK_SESSION_ID)"}},
            .options = kRunnerOptions,
            .footer =
                std::string(kRunnerFooter) +
                "\nExit status: 0 after a sign-off, or when the perch was stopped or removed; 1 it could not\n"
                "start, or its agent host kept ending; 2 wrong command line; 128+signal for SIGINT, SIGTERM, SIGHUP.",
            .run = live_run},
           {.name = "status",
            .summary = "Tell whether the Self's Psyche runs, and how it does",
            .arguments = {{"self_id", "The Self (default: your own perch, from PELK_SESSION_ID)"}},
            .options = {{.name = "--json", .help = "One JSON object on standard output instead"}},
            .footer = "Shows the runner's pid, the host's command, the period, the turns handled and the last one's\n"
                      "time, the scheduled pulses outstanding, the last save, the cost the host reported, what was\n"
                      "spent against the limits and whether one holds the Psyche (PAUSED), and its context's size.\n"
                      "Exit status: 0 a Psyche runs; 1 none runs; 2 wrong command line.",
            .run = live_status},
           {.name = "budget",
            .summary = "Show the limits of the Self's running Psyche and what it spent; change those given",
            .arguments = {{"self_id", "The Self (default: your own perch, from PELK_SESSION_ID)"}},
            .options = kBudgetOptions,
            .footer =
                "The runner takes new limits at once, also while a limit holds it (BUDGET_SET:<self_id>-psyche);\n"
                "they last as long as that runner. Spending counts in sliding windows: the last hour, the last\n"
                "24 hours.\n"
                "Exit status: 0 shown (and changed); 1 no Psyche runs, or its runner did not take the limits;\n"
                "2 wrong command line.",
            .run = live_budget},
           {.name = "directive",
            .summary = "Send standard input to the Self's Psyche as the user's [USER-DIRECTIVE] and print its [REPLY]",
            .arguments = {{"self_id", "The Self (default: your own perch, from PELK_SESSION_ID)"}},
            .options = {timeout_option("Give up waiting for the reply after SECONDS (exit 3)")},
            .footer = "The directive goes from the Psyche's own perch, which marks it the user's; the reply is\n"
                      "printed on standard output. Without --timeout it waits as long as the Psyche runs.\n"
                      "Exit status: 0 replied; 1 no Psyche runs, or it ended or answered without a reply; 2 wrong\n"
                      "command line; 3 --timeout passed.",
            .run = live_directive}}});
}

}  // namespace pelk::cli
