#include "live/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "live/blocks.h"
#include "live/console.h"
#include "live/host_command.h"
#include "live/host_session.h"
#include "live/project.h"
#include "live/prompt_template.h"
#include "live/psyche.h"
#include "live/pulses.h"
#include "live/routing.h"
#include "live/runner_log.h"
#include "live/runner_state.h"
#include "live/schedule_pulse.h"
#include "store/error.h"
#include "store/files.h"
#include "store/frame.h"
#include "store/inbox.h"
#include "store/listener.h"
#include "store/message.h"
#include "store/poll_format.h"
#include "store/poller.h"
#include "text/controls.h"
#include "text/utf8.h"

namespace pelk::live {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kRescan{30};
// A message handed to the Psyche is cut after this many bytes: a Psyche needs a commune's gist,
// not megabytes, and a model refuses a turn larger than its window every time it is retried.
constexpr std::size_t kMaxHandOut = 64 * 1024;
constexpr std::size_t kPruneEvery = 64;

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

std::string first_line(std::string_view text, std::size_t limit = 80) {
  const std::size_t end = std::min(text.find('\n'), limit);
  std::string line = text::lossy_utf8(text.substr(0, end));
  return end < text.size() ? line + "..." : line;
}

std::string seconds_text(milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(time.count()) / 1000.0);
  return text;
}

std::string bytes_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// A message as the Psyche reads it: framed as pelk read frames one, every line of its body behind
// the mark, so that no body passes for a line of the runner's or for a message of another sender
// (a [USER-DIRECTIVE] or a [PULSE] of the Psyche's own perch); a very long one is cut, and a line
// of the runner's says so.
std::string turn_text(std::string_view id, const Message& message, bool deferred) {
  Framed framed = frame_message(id, message, deferred);
  const std::string_view body = framed.body.text;
  std::string text;
  if (marked_size(body) <= kMaxHandOut) {
    text = frame_line(framed.frame);
    append_marked(text, body);
    return text;
  }
  const std::size_t end = marked_end(body, 0, kMaxHandOut);
  framed.frame.length = end;
  framed.frame.part = Frame::Part{0, end, body.size()};
  text = frame_line(framed.frame);
  append_marked(text, body.substr(0, end));
  return text + "--- the message goes on for " + bytes_text(body.size() - end) +
         " more; they were not handed to you ---\n";
}

RunnerEnd end_of(PollEnd end) {
  switch (end) {
    case PollEnd::Stopped:
      return RunnerEnd::Stopped;
    case PollEnd::Removed:
      return RunnerEnd::Removed;
    case PollEnd::TakenOver:
      return RunnerEnd::TakenOver;
    default:
      return RunnerEnd::Interrupted;
  }
}

std::chrono::milliseconds until(WallTime when) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(when - wall_now()));
}

class Runner {
 public:
  Runner(const Store& store, const RunnerSettings& settings)
      : store_(store),
        root_(store.root()),
        settings_(settings),
        self_(settings.self_id),
        psyche_(psyche_id(settings.self_id)),
        perch_(store.find_or_new(psyche_)),
        files_(live_files(perch_.paths)),
        log_(root_, files_, settings.console),
        saved_(saved_context(root_, self_)),
        pulses_(Pulses::starting(settings.period, wall_now())) {}

  RunnerOutcome run() {
    if (!store_.find(self_)) {
      throw failure("the Self '" + self_ + "' has no perch; its Psyche follows a perch: set it up first (pelk watch " +
                    self_ + " --setup under the Monitor tool, or pelk setup " + self_ + ")");
    }
    const std::string prompt =
        fill_template(read_template(settings_.template_path),
                      {psyche_, self_, static_cast<int>(settings_.period.count())}, settings_.template_path.string());
    project_ = project_of(settings_.working_dir);
    command_ = HostCommand{settings_.host_program, self_, prompt, project_.dir};
    try {
      listener_.emplace(store_, perch_,
                        ListenerStart{.setup = true,
                                      .session = std::nullopt,
                                      .takeover = false,
                                      .host_pid = std::nullopt,
                                      .note = [this](std::string_view text) { log_(text); }},
                        ListenerKind::Poller, IN_MOVED_TO);
    } catch (const Error&) {
      const ListenerPresence presence = poller_presence(perch_.paths);
      if (presence.listening)
        return {RunnerEnd::AlreadyRunning, "a Psyche runs for " + self_ + " already", presence.pid};
      throw;
    }
    perch_ = listener_->perch();
    try {
      begin();
      if (std::optional<RunnerOutcome> end = start_session("the first session of " + psyche_)) {
        if (!announced_ && end->end == RunnerEnd::GaveUp) throw failure(end->why);
        return finish(*end);
      }
      return finish(main_loop());
    } catch (...) {
      if (!announced_) abandon();
      throw;
    }
  }

 private:
  struct Turn {
    enum class Kind { Result, Crashed, Interrupted } kind = Kind::Crashed;
    HostEvent result;
    std::string why;
    Steady::time_point written, result_at;
  };

  void begin() {
    // Message names begin with their arrival time, so they compare with this one by time.
    started_name_ = message_file_name(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()),
        false);
    load_state();
    root_.make_dirs(files_.dir);
    root_.make_dirs(saved_.parent_path());
    // Read back as well: errors_told.
    host_errors_ = root_.open_file(files_.host_errors(), O_RDWR | O_APPEND | O_CREAT);
    if (std::size_t returned = listener_->lock().return_stranded_claims(); returned > 0) {
      log_(std::to_string(returned) + (returned == 1 ? " message" : " messages") +
           " that an earlier runner had handed out without an answer went back into the inbox, to be handed out again");
    }
    listener_->sweep();
    save_state();
    log_("runner " + std::to_string(::getpid()) + " of " + psyche_ + " for " + self_ + ": period " +
         std::to_string(settings_.period.count()) + " s, template " + settings_.template_path.string() + ", project " +
         project_.key + " (" + project_.dir.string() + "), host: " + state_.host_command);
  }

  // The state a runner before this one left, unless that one signed off: its timers go on.
  void load_state() {
    std::optional<std::string> text;
    try {
      text = read_file(files_.state());
    } catch (const Error& e) {
      log_(std::string("the state of the last runner cannot be read (") + e.what() + "); starting afresh");
    }
    if (text) {
      try {
        RunnerState kept = parse_state(*text);
        if (!kept.signed_off) {
          state_ = std::move(kept);
          PulseState pulses = state_.pulses;
          pulses.next_periodic = std::min(pulses.next_periodic, wall_now() + settings_.period);
          pulses_ = Pulses(settings_.period, std::move(pulses));
          if (state_.turns > 0 || !state_.pulses.scheduled.empty()) {
            log_("going on from the last runner's state: " + std::to_string(state_.pulses.scheduled.size()) +
                 " scheduled pulses outstanding, " + std::to_string(state_.turns) + " turns so far");
          }
        }
      } catch (const Error& e) {
        log_(std::string(e.what()) + "; starting afresh");
      }
    }
    state_.self_id = self_;
    state_.psyche_id = psyche_;
    state_.runner_pid = ::getpid();
    state_.host_pid.reset();
    state_.host_command = describe_host_command(command_);
    state_.period_seconds = settings_.period.count();
    state_.project_key = project_.key;
    state_.project_dir = project_.dir.string();
    state_.started = utc_now_rfc3339();
    state_.turn.reset();
    state_.restarts.clear();
    state_.ended.reset();
    state_.signed_off = false;
  }

  void save_state() {
    state_.pulses = pulses_.state();
    try {
      root_.make_dirs(files_.dir);
      root_.write_file_atomic(files_.state(), dump_state(state_));
      state_error_logged_ = false;
    } catch (const Error& e) {
      if (!state_error_logged_) log_(std::string("the runner's state cannot be saved: ") + e.what());
      state_error_logged_ = true;
    }
  }

  // The first runner of a Psyche that never ran leaves no perch alive.
  void abandon() {
    if (host_) host_->end(milliseconds(2000));
    host_.reset();
    try {
      store_.stop(perch_);
    } catch (const Error&) {
    }
    state_.ended = "did not start";
    save_state();
  }

  RunnerOutcome main_loop() {
    for (;;) {
      fire_timers();
      if (!host_) {
        if (std::optional<RunnerOutcome> end = restart()) return *end;
        continue;
      }
      const EndSignals ends{settings_.interrupt_fd, host_->end_fd()};
      if (!hold_) {
        const std::vector<PendingMessage> pending = listener_->inbox().pending();
        if (wakes_poller(pending)) {
          // A stop or a takeover ends the runner between the turns of a backlog too.
          bool changed = false;
          if (std::optional<PollEnd> end = listener_->look(ends, changed)) {
            if (ended(*end)) return RunnerOutcome{end_of(*end), ""};
            continue;
          }
          if (std::optional<RunnerOutcome> end = handle(pending.front().name)) return *end;
          continue;
        }
      }
      const milliseconds sleep = std::min({until(pulses_.next_due()), until_self_check(), milliseconds(kRescan)});
      if (std::optional<PollEnd> end = listener_->wait(sleep, ends)) {
        if (ended(*end)) return RunnerOutcome{end_of(*end), ""};
      }
    }
  }

  // Whether the listening's `end` ends the runner; a host that ended between turns is only
  // started again.
  bool ended(PollEnd end) {
    if (end != PollEnd::HostGone) return true;
    host_gone("the agent host ended while the Psyche was idle");
    return false;
  }

  // ---- the host ----

  // Starts a session and runs its first turn. The outcome when the runner must end.
  std::optional<RunnerOutcome> start_session(const std::string& why) {
    ++sessions_;
    struct stat st;
    errors_from_ = ::fstat(host_errors_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    try {
      host_.emplace(HostLaunch{settings_.host_program, host_arguments(command_), settings_.host_environment,
                               root_.path(), host_errors_.get()});
    } catch (const Error& e) {
      if (!announced_) throw;
      crash_why_ = e.what();
      log_(crash_why_);
      return std::nullopt;
    }
    session_cost_ = 0;
    began_ = false;
    state_.host_pid = host_->pid();
    save_state();
    log_("session " + std::to_string(sessions_) + " of the agent host started (pid " + std::to_string(host_->pid()) +
         "): " + why);
    std::string text = passive_block();
    const Message start{{psyche_, utc_now_rfc3339(), SenderBasis::Live},
                        "[LIVE_START] session " + std::to_string(sessions_) + " of " + psyche_ + " for " + self_ +
                            " (runner " + std::to_string(::getpid()) + ")" +
                            (sessions_ > 1 ? ", after " + why : std::string()) + "\n"};
    text += turn_text("", start, false);
    const std::optional<FileStamp> save_before = stamp_of(saved_);
    Turn turn = run_turn(text);
    switch (turn.kind) {
      case Turn::Kind::Interrupted:
        return RunnerOutcome{RunnerEnd::Interrupted, ""};
      case Turn::Kind::Crashed:
        host_gone(turn.why);
        if (!announced_) {
          return RunnerOutcome{RunnerEnd::GaveUp, "the agent host '" + settings_.host_program +
                                                      "' ended at once: " + crash_why_ + "; is it the agent host? " +
                                                      std::string(kInstallHint)};
        }
        return std::nullopt;
      case Turn::Kind::Result:
        account(turn.result);
        if (turn.result.is_error) log_("the first turn failed: " + first_line(turn.result.text.value_or(""), 300));
        note_save(save_before);
        save_state();
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The host has ended (or must): it is reaped, and what it left on its standard error told.
  void host_gone(const std::string& why) {
    const process::ExitStatus status = host_->end(milliseconds(2000));
    crash_why_ = why + " (" + status.describe() + ")" + errors_told();
    host_.reset();
    state_.host_pid.reset();
    log_(crash_why_);
  }

  // The end of what the host wrote on its standard error in this session, for a person.
  std::string errors_told() {
    struct stat st;
    if (::fstat(host_errors_.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= errors_from_) return "";
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const std::size_t from = std::max(errors_from_, size > 600 ? size - 600 : 0);
    std::string text(size - from, '\0');
    const ssize_t n = ::pread(host_errors_.get(), text.data(), text.size(), static_cast<off_t>(from));
    if (n <= 0) return "";
    text.resize(static_cast<std::size_t>(n));
    std::string told = text::lossy_utf8(text);
    while (!told.empty() && (told.back() == '\n' || told.back() == ' ')) told.pop_back();
    std::replace(told.begin(), told.end(), '\n', '|');
    return "; it said: " + told;
  }

  std::optional<RunnerOutcome> restart() {
    const WallTime now = wall_now();
    std::vector<WallTime>& restarts = state_.restarts;
    std::erase_if(restarts, [&](WallTime t) { return now - t >= settings_.restart_window; });
    const std::size_t most = settings_.backoff.size();
    if (restarts.size() >= most) {
      return give_up("its agent host ended " + std::to_string(most + 1) + " times within " +
                     std::to_string(settings_.restart_window.count() / 60) + " minutes, the last time: " + crash_why_);
    }
    const milliseconds delay = settings_.backoff[restarts.size()];
    restarts.push_back(now);
    save_state();
    log_("starting the agent host again in " + seconds_text(delay) + " s (restart " + std::to_string(restarts.size()) +
         " of at most " + std::to_string(most) + " within " + std::to_string(settings_.restart_window.count() / 60) +
         " minutes)");
    const Steady::time_point wake = Steady::now() + delay;
    for (Steady::time_point t = Steady::now(); t < wake; t = Steady::now()) {
      if (std::optional<PollEnd> end = listener_->wait(
              std::chrono::duration_cast<milliseconds>(wake - t) + milliseconds(1), {settings_.interrupt_fd, -1})) {
        return RunnerOutcome{end_of(*end), ""};
      }
    }
    return start_session("the last session ended: " + crash_why_);
  }

  RunnerOutcome give_up(const std::string& why) {
    log_("the Psyche ends: " + why);
    try {
      if (std::optional<Perch> self = store_.find(self_)) {
        deliver(*self, psyche_,
                "pelk live: your Psyche " + psyche_ + " ended: " + why + ". Start it again with: pelk live start " +
                    self_ + "\n");
      }
    } catch (const Error& e) {
      log_(std::string("the Self could not be told: ") + e.what());
    }
    return {RunnerEnd::GaveUp, why};
  }

  void announce() {
    if (announced_) return;
    announced_ = true;
    settings_.on_running(psyche_);
  }

  // Hands `text` to the host as one user turn and reads its events until the turn's result.
  Turn run_turn(const std::string& text) {
    Turn turn;
    const Steady::time_point deadline = Steady::now() + settings_.turn_limit;
    if (!host_->send(user_turn_line(text), deadline)) {
      turn.why = "the agent host ended before it took the turn";
      return turn;
    }
    turn.written = Steady::now();
    save_state();  // for live status: the turn under way and the host
    for (;;) {
      const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
      const milliseconds sleep =
          std::clamp(std::min(until(pulses_.next_due()), until_self_check()), milliseconds(0), left);
      pollfd fds[2] = {{host_->output_fd(), POLLIN, 0}, {settings_.interrupt_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(sleep.count()));
      if (n < 0 && errno != EINTR) throw failure(errno_text("cannot wait for the agent host", errno));
      if (n > 0 && fds[1].revents != 0) {
        turn.kind = Turn::Kind::Interrupted;
        return turn;
      }
      if (n > 0 && fds[0].revents != 0) {
        HostOutput output = host_->read();
        for (HostEvent& event : output.events) {
          switch (event.kind) {
            case HostEvent::Kind::Init:
              began_ = true;
              announce();
              break;
            case HostEvent::Kind::Garbage:
              log_("the agent host printed a line that is not an event (skipped): " + first_line(event.garbage, 200));
              break;
            case HostEvent::Kind::Other:
              if (event.bytes > kMaxEventBytes) {
                log_("the agent host printed an event of " + bytes_text(event.bytes) + "; only its ends were read");
              }
              break;
            case HostEvent::Kind::Result:
              began_ = true;
              announce();
              turn.kind = Turn::Kind::Result;
              turn.result_at = Steady::now();
              turn.result = std::move(event);
              return turn;
          }
        }
        if (output.ended) {
          turn.why = began_ ? "the agent host ended in the middle of a turn"
                            : "the agent host ended before its first turn began";
          return turn;
        }
      }
      fire_timers();
      if (Steady::now() >= deadline) {
        host_->kill();
        turn.why = "the agent host gave no result within " + std::to_string(settings_.turn_limit.count()) + " s";
        return turn;
      }
    }
  }

  // The host's cost so far, from its session's running total.
  void account(const HostEvent& result) {
    if (!result.total_cost_usd) return;
    if (*result.total_cost_usd > session_cost_) state_.cost_usd += *result.total_cost_usd - session_cost_;
    session_cost_ = *result.total_cost_usd;
  }

  // ---- messages ----

  std::optional<RunnerOutcome> handle(const std::string& name) {
    const Steady::time_point handed = Steady::now();
    Inbox& inbox = listener_->inbox();
    if (!inbox.claim(name)) return std::nullopt;  // gone meanwhile
    Message message;
    try {
      message = inbox.read_claimed(name);
    } catch (const Error& e) {
      log_(std::string("skipped an unreadable message: ") + e.what());
      inbox.done(name);
      return std::nullopt;
    }
    const std::string id(message_id(name));
    const std::string& from = message.header.from;
    const bool from_self = from == self_;
    const bool directive = from == psyche_ && message.body.starts_with(kDirectiveMarker);
    if (from_self) arm_scheduled(message.body, id);
    std::string text = passive_block();
    text += turn_text(id, message, is_deferred_name(name));
    const std::optional<FileStamp> save_before = stamp_of(saved_);
    state_.turn = TurnUnderWay{from, id, utc_now_rfc3339()};
    Turn turn = run_turn(text);
    state_.turn.reset();
    const std::string about = "the message " + id + " from " + from + " (" + first_line(message.body) + ")";
    if (turn.kind == Turn::Kind::Interrupted) {
      inbox.give_back(name);
      return RunnerOutcome{RunnerEnd::Interrupted, ""};
    }
    if (turn.kind == Turn::Kind::Crashed) {
      inbox.give_back(name);
      log_(about + " goes back into the inbox, to be handed out again");
      host_gone(turn.why);
      save_state();
      return std::nullopt;
    }
    account(turn.result);
    if (turn.result.is_error) {
      inbox.give_back(name);
      hold_ = true;
      log_("the turn for " + about + " failed: " + first_line(turn.result.text.value_or(""), 300) +
           "; nothing delivered; the message waits for the next pulse");
      save_state();
      return std::nullopt;
    }
    for (const std::string& refused : turn.result.refused) log_("the agent host refused the Psyche: " + refused);
    ConsoleAnswer answer = deliver_blocks(turn.result, from);
    if (directive) {
      try {
        post_answer(root_, files_, id, answer);
      } catch (const Error& e) {
        log_(std::string("the console's answer cannot be written: ") + e.what());
      }
    }
    const Steady::time_point delivered = Steady::now();
    inbox.done(name);
    ++state_.turns;
    state_.last_turn = utc_now_rfc3339();
    if (state_.turns % kPruneEvery == 0) inbox.prune_read();
    note_save(save_before);
    log_("turn " + std::to_string(state_.turns) + " for " + about + " ended (hand-out " +
         ms_text(ms_between(handed, turn.written)) + " ms, deliveries " +
         ms_text(ms_between(turn.result_at, delivered)) + " ms, the Psyche " +
         ms_text(ms_between(turn.written, turn.result_at)) + " ms)");
    save_state();
    if (from_self && message.body.starts_with(kSignoffMarker)) {
      // One that waited from before this runner began was meant for a Psyche that is gone: this
      // one has handed it over (the Psyche saved), and goes on.
      if (name < started_name_) {
        log_("that [INIT_SIGNOFF] was sent before this runner started; the runner goes on");
      } else {
        return sign_off();
      }
    }
    return std::nullopt;
  }

  // The Psyche's answer, delivered from its perch. What a message from its own perch gets as a
  // reply goes to the console; the returned answer is that reply.
  ConsoleAnswer deliver_blocks(const HostEvent& result, const std::string& from) {
    ConsoleAnswer answer;
    if (!result.text) {
      answer.note = "the Psyche's answer was " + bytes_text(result.bytes) + " long, more than the runner reads";
      log_(answer.note + ": nothing of it was delivered");
      return answer;
    }
    const TurnBlocks blocks = parse_blocks(*result.text);
    for (const std::string& dropped : blocks.dropped) log_(dropped);
    if (const std::optional<std::string>& reply = blocks.of(BlockKind::Reply)) {
      if (from == psyche_) {
        log_("[REPLY] to the console: " + first_line(*reply, 300));
        answer.reply = *reply;
      } else {
        send(from, *reply, "[REPLY]");
      }
    }
    if (const std::optional<std::string>& notify = blocks.of(BlockKind::Notify)) send(self_, *notify, "[NOTIFY]");
    if (const std::optional<std::string>& commune = blocks.of(BlockKind::Commune)) {
      const std::string body = "[COMMUNE]\n" + *commune;
      send(self_, body, "[COMMUNE]");
      // The Psyche's record that its hand-over went out (it absorbs no echo).
      send(psyche_, body, "the echo of [COMMUNE]");
    }
    if (!answer.reply) {
      answer.note = "the Psyche's answer held no [REPLY] block";
      for (const std::string& dropped : blocks.dropped) answer.note += "; " + dropped;
    }
    return answer;
  }

  void send(const std::string& to, const std::string& body, const std::string& what) {
    try {
      std::optional<Perch> target = store_.find(to);
      if (!target) {
        log_(what + " for " + to + " dropped: there is no perch " + to);
        return;
      }
      deliver(*target, psyche_, body);
      log_("delivered " + what + " to " + to + " (" + bytes_text(body.size()) + ")");
    } catch (const Error& e) {
      log_(what + " for " + to + " not delivered: " + e.what());
    }
  }

  // Routes the project context when the save file changed in the turn.
  void note_save(const std::optional<FileStamp>& before) {
    const std::optional<FileStamp> after = stamp_of(saved_);
    if (!after || after == before) return;
    state_.last_save = SaveSeen{utc_now_rfc3339(), after->size};
    log_("the Psyche saved its context (" + bytes_text(after->size) + ")");
    log_(route_project_context(root_, saved_, project_.key).note);
  }

  std::optional<RunnerOutcome> sign_off() {
    log_("signing off after the Self's [INIT_SIGNOFF]");
    state_.signed_off = true;
    return RunnerOutcome{RunnerEnd::SignedOff, "signed off"};
  }

  // ---- timers ----

  void arm_scheduled(const std::string& body, const std::string& id) {
    std::optional<PulseRequest> request = parse_schedule_pulse(body);
    if (!request) return;
    if (request->problem) {
      log_("no timer for [SCHEDULE_PULSE] " + id + ": " + *request->problem + "; the Psyche still gets the message");
      return;
    }
    std::string refused;
    if (pulses_.arm(wall_now(), *request->in_seconds, request->note, id, refused)) {
      log_("scheduled pulse armed: in " + std::to_string(*request->in_seconds) + " s, note=" + request->note);
      save_state();
    } else {
      log_("no timer for [SCHEDULE_PULSE] " + id + ": " + refused);
    }
  }

  // Its notes are the Self's words: shown with no control, as a message's body is.
  std::string passive_block() { return text::visible_text(pulses_.take_passive_block(wall_now()).value_or("")); }

  // The queued message's name; empty when it could not be queued.
  std::string queue(const std::string& body, const std::string& what) {
    try {
      std::string name = deliver(perch_, psyche_, body);
      log_("queued " + what);
      return name;
    } catch (const Error& e) {
      log_(what + " not queued: " + e.what());
      return "";
    }
  }

  void fire_timers() {
    DuePulses due = pulses_.take_due(wall_now());
    if (due.periodic) {
      hold_ = false;
      // A pulse still waiting makes another one useless: the Psyche is behind, not idle.
      const PerchPaths& paths = perch_.paths;
      if (!last_periodic_.empty() &&
          (path_exists(paths.inbox() / last_periodic_) || path_exists(paths.claimed() / last_periodic_))) {
        log_("no [PULSE] this period: the last one still waits");
      } else {
        const std::string pulse = "[PULSE] seq=" + std::to_string(pulses_.next_seq());
        last_periodic_ = queue(pulse + "\n", pulse);
      }
    }
    for (const ScheduledPulse& pulse : due.scheduled) {
      hold_ = false;
      queue("[PULSE] scheduled note=" + pulse.note + "\n", "the scheduled [PULSE] note=" + pulse.note);
    }
    if (due.periodic || !due.scheduled.empty()) save_state();
    if (Steady::now() >= next_self_check_) check_self();
  }

  milliseconds until_self_check() const {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(next_self_check_ - Steady::now()));
  }

  // A Psyche whose Self is gone or dead for two periods signs itself off.
  void check_self() {
    const auto every = std::clamp<std::chrono::seconds>(settings_.period / 4, std::chrono::seconds(1), kRescan);
    next_self_check_ = Steady::now() + every;
    std::optional<Perch> self = store_.find(self_);
    if (self && store_.is_alive(*self)) {
      self_gone_since_.reset();
      return;
    }
    if (!self_gone_since_) {
      self_gone_since_ = Steady::now();
      log_("the Self's perch " + self_ + (self ? " is not alive" : " is gone") +
           "; the Psyche signs off if it stays so for " + std::to_string(2 * settings_.period.count()) + " s");
      return;
    }
    if (!signoff_queued_ && Steady::now() - *self_gone_since_ > 2 * settings_.period) {
      signoff_queued_ = true;
      queue_from_self(signoff_request(true));
    }
  }

  void queue_from_self(const std::string& body) {
    try {
      deliver(perch_, self_, body);
      log_("the Self is gone: queued [INIT_SIGNOFF] keep_context=true in its name");
    } catch (const Error& e) {
      log_(std::string("the sign-off of a Psyche whose Self is gone could not be queued: ") + e.what());
    }
  }

  // ---- the end ----

  RunnerOutcome finish(RunnerOutcome outcome) {
    if (host_) {
      const process::ExitStatus status = host_->end(milliseconds(outcome.end == RunnerEnd::SignedOff ? 10000 : 5000));
      log_("the agent host ended (" + status.describe() + ")");
      host_.reset();
    }
    const bool stop = outcome.end == RunnerEnd::SignedOff || outcome.end == RunnerEnd::Interrupted ||
                      outcome.end == RunnerEnd::GaveUp;
    if (stop) {
      try {
        store_.stop(perch_);
      } catch (const Error& e) {
        log_(std::string("the Psyche's perch could not be stopped: ") + e.what());
      }
    }
    listener_->finish(std::nullopt);
    const char* how = "";
    switch (outcome.end) {
      case RunnerEnd::SignedOff:
        how = "signed off";
        break;
      case RunnerEnd::Stopped:
        how = "its perch was stopped";
        break;
      case RunnerEnd::Removed:
        how = "its perch was removed";
        break;
      case RunnerEnd::TakenOver:
        how = "another poller took its perch over";
        break;
      case RunnerEnd::Interrupted:
        how = "interrupted";
        break;
      case RunnerEnd::GaveUp:
        how = "given up";
        break;
      case RunnerEnd::AlreadyRunning:
        break;
    }
    state_.ended = std::string(how) + (outcome.why.empty() || outcome.why == how ? "" : ": " + outcome.why);
    state_.host_pid.reset();
    if (outcome.end != RunnerEnd::Removed) save_state();
    log_("the runner ends: " + *state_.ended);
    return outcome;
  }

  const Store& store_;
  const StateRoot& root_;
  const RunnerSettings& settings_;
  const std::string self_;
  const std::string psyche_;
  Perch perch_;
  const LiveFiles files_;
  RunnerLog log_;
  const fs::path saved_;
  Pulses pulses_;
  Project project_;
  HostCommand command_;
  RunnerState state_;
  std::optional<Listener> listener_;
  std::optional<HostSession> host_;
  UniqueFd host_errors_;
  std::size_t errors_from_ = 0;
  int sessions_ = 0;
  double session_cost_ = 0;
  bool announced_ = false;
  bool began_ = false;  // the host's session has shown a turn
  bool hold_ = false;
  bool state_error_logged_ = false;
  std::string crash_why_;
  std::string last_periodic_;
  std::string started_name_;
  Steady::time_point next_self_check_ = Steady::now();
  std::optional<Steady::time_point> self_gone_since_;
  bool signoff_queued_ = false;
};

}  // namespace

RunnerOutcome run_psyche(const Store& store, const RunnerSettings& settings) { return Runner(store, settings).run(); }

}  // namespace pelk::live
