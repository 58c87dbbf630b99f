#include "live/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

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

using Steady = Clock::Steady;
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

class Runner {
 public:
  Runner(const Store& store, const RunnerSettings& settings)
      : store_(store),
        root_(store.root()),
        settings_(settings),
        clock_(settings.clock ? *settings.clock : system_clock()),
        self_(settings.self_id),
        psyche_(psyche_id(settings.self_id)),
        perch_(store.find_or_new(psyche_)),
        files_(live_files(perch_.paths)),
        log_(root_, files_, settings.console),
        saved_(saved_context(root_, self_)),
        pulses_(Pulses::starting(settings.period, clock_.wall())),
        next_self_check_(clock_.steady()) {}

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
      host_ = settings_.make_host ? settings_.make_host(command_) : process_host();
      supervisor_.emplace(
          *host_, clock_, settings_.supervision, [this](std::string_view text) { log_(text); }, [this] { announce(); });
      // The first session starts whatever the limits say: a start must tell whether the host works.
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
    // Limits a `pelk live budget` set for the runner before this one are not this one's.
    if (path_exists(files_.limits())) root_.remove_file(files_.limits());
    if (std::size_t returned = listener_->lock().return_stranded_claims(); returned > 0) {
      log_(std::to_string(returned) + (returned == 1 ? " message" : " messages") +
           " that an earlier runner had handed out without an answer went back into the inbox, to be handed out again");
    }
    listener_->sweep();
    save_state();
    log_("runner " + std::to_string(::getpid()) + " of " + psyche_ + " for " + self_ + ": period " +
         std::to_string(settings_.period.count()) + " s, template " + settings_.template_path.string() + ", project " +
         project_.key + " (" + project_.dir.string() + "), limits " + limits_text(state_.limits) + ", context bound " +
         bound_text() + ", host: " + state_.host_command);
  }

  std::unique_ptr<AgentHost> process_host() {
    // Read back as well: what the host said before it ended.
    UniqueFd errors = root_.open_file(files_.host_errors(), O_RDWR | O_APPEND | O_CREAT);
    return std::make_unique<ProcessHost>(
        HostLaunch{settings_.host_program, host_arguments(command_), settings_.host_environment, root_.path(), -1},
        std::move(errors));
  }

  std::string bound_text() const {
    return settings_.context_bound_tokens > 0 ? std::to_string(settings_.context_bound_tokens) + " tokens" : "none";
  }

  // The state a runner before this one left, unless that one signed off: its timers go on. What
  // it spent counts in any case.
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
          pulses.next_periodic = std::min(pulses.next_periodic, clock_.wall() + settings_.period);
          pulses_ = Pulses(settings_.period, std::move(pulses));
          if (state_.turns > 0 || !state_.pulses.scheduled.empty()) {
            log_("going on from the last runner's state: " + std::to_string(state_.pulses.scheduled.size()) +
                 " scheduled pulses outstanding, " + std::to_string(state_.turns) + " turns so far");
          }
        } else {
          state_.spend = std::move(kept.spend);
          state_.last_turn_cost_usd = kept.last_turn_cost_usd;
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
    state_.started = utc_rfc3339(clock_.wall());
    state_.limits = settings_.limits;
    state_.context_bound_tokens = settings_.context_bound_tokens;
    state_.context_tokens.reset();
    state_.session = 0;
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
    if (supervisor_ && supervisor_->running()) supervisor_->end(milliseconds(2000));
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
      const std::optional<Hold> hold = holding(state_.limits, state_.spend, state_.last_turn_cost_usd, clock_.wall());
      if (!hold && told_hold_) {
        told_hold_ = false;
        log_("no limit holds the Psyche any more: it goes on");
      }
      if (renew_pending_ && !hold && supervisor_->running()) {
        if (std::optional<RunnerOutcome> end = pulse_before_new_session()) return *end;
        continue;
      }
      // What goes next: the oldest message, or while a limit holds a sign-off of the Self's alone.
      std::optional<std::string> next;
      std::vector<PendingMessage> pending;
      if (!error_hold_) pending = listener_->inbox().pending();
      if (wakes_poller(pending)) {
        next = hold ? signoff_among(pending) : pending.front().name;
        if (hold && !next) tell_hold(*hold, pending.size());
      }
      if (!supervisor_->running() && (!hold || next)) {
        if (std::optional<RunnerOutcome> end = next_session()) return *end;
        continue;
      }
      const EndSignals ends{settings_.interrupt_fd, supervisor_->end_fd()};
      if (next) {
        // A stop or a takeover ends the runner between the turns of a backlog too.
        bool changed = false;
        if (std::optional<PollEnd> end = listener_->look(ends, changed)) {
          if (end == PollEnd::Interrupted && limits_changed()) continue;
          if (ended(*end)) return RunnerOutcome{end_of(*end), ""};
          continue;
        }
        if (std::optional<RunnerOutcome> end = handle(*next)) return *end;
        continue;
      }
      milliseconds sleep = std::min({until(pulses_.next_due()), until_self_check(), milliseconds(kRescan)});
      if (hold) sleep = std::min(sleep, until(hold->until));
      if (std::optional<PollEnd> end = wait_events(sleep, ends)) {
        if (ended(*end)) return RunnerOutcome{end_of(*end), ""};
      }
    }
  }

  // Waits up to `sleep` for the inbox, the timers or an end; an interrupt that only asked the
  // runner to read its limits again ends nothing.
  std::optional<PollEnd> wait_events(milliseconds sleep, const EndSignals& ends) {
    std::optional<PollEnd> end;
    clock_.wait(sleep, [&](milliseconds block) {
      if (block.count() > 0) {
        end = listener_->wait(block, ends);
        return true;
      }
      bool changed = false;
      end = listener_->look(ends, changed);
      return end.has_value() || changed;
    });
    if (end == PollEnd::Interrupted && limits_changed()) return std::nullopt;
    return end;
  }

  // Whether the listening's `end` ends the runner; a host that ended between turns is only
  // started again.
  bool ended(PollEnd end) {
    if (end != PollEnd::HostGone) return true;
    host_gone("the agent host ended while the Psyche was idle");
    return false;
  }

  milliseconds until(WallTime when) const {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(when - clock_.wall()));
  }

  // ---- limits ----

  // The oldest waiting [INIT_SIGNOFF] of the Self's: it goes even while a limit holds, as it ends
  // the spending.
  std::optional<std::string> signoff_among(const std::vector<PendingMessage>& pending) {
    for (const PendingMessage& message : pending) {
      if (message.deferred) continue;
      std::optional<MessageHeader> header = listener_->inbox().header_of(message.name);
      if (!header || header->from != self_) continue;
      try {
        if (read_message(perch_.paths.inbox() / message.name).body.starts_with(kSignoffMarker)) return message.name;
      } catch (const Error&) {
      }
    }
    return std::nullopt;
  }

  // The Self hears once, in one line, that its Psyche waits for a limit, until when, and how to
  // raise it.
  void tell_hold(const Hold& hold, std::size_t waiting) {
    if (told_hold_) return;
    told_hold_ = true;
    const std::string why = limit_text(hold.limit, state_.limits) + " is reached (" +
                            spent_text(hold.limit, spent_at(state_.spend, clock_.wall())) + ")";
    log_("a limit holds the Psyche: " + why + "; " + std::to_string(waiting) +
         (waiting == 1 ? " message waits" : " messages wait") + " until " + utc_rfc3339(hold.until));
    const std::string line = "pelk live: your Psyche " + psyche_ + " is paused: " + why + "; messages to it wait, " +
                             "and it goes on by itself at " + utc_rfc3339(hold.until) +
                             ", or raise the limit with: pelk live budget " + self_ + " " + limit_option(hold.limit) +
                             (hold.limit == LimitKind::TurnsHour ? " <turns>" : " <usd>") + "\n";
    try {
      if (std::optional<Perch> self = store_.find(self_)) deliver(*self, psyche_, line);
    } catch (const Error& e) {
      log_(std::string("the Self could not be told: ") + e.what());
    }
  }

  // After an interrupt: whether it was `pelk live budget` asking the runner to read new limits
  // (then read), rather than an end.
  bool limits_changed() {
    if (!settings_.limits_changed || !settings_.limits_changed()) return false;
    try {
      std::optional<std::string> text = read_file(files_.limits());
      if (!text) throw failure(files_.limits().string() + " does not exist");
      state_.limits = parse_limits(*text, files_.limits().string());
      log_("pelk live budget set the limits: " + limits_text(state_.limits));
    } catch (const Error& e) {
      log_(std::string("the new limits cannot be read: ") + e.what() + "; the limits stay " +
           limits_text(state_.limits));
    }
    save_state();
    return true;
  }

  // ---- the host ----

  // After a session ended: the next one, after the back-off when it ended by itself. The outcome
  // when the runner must end.
  std::optional<RunnerOutcome> next_session() {
    if (!renew_why_.empty()) return start_session(std::exchange(renew_why_, ""));
    const std::optional<milliseconds> delay = supervisor_->next_restart(state_.restarts);
    if (!delay) return give_up(supervisor_->give_up_why());
    save_state();
    const Steady::time_point wake = clock_.steady() + *delay;
    for (Steady::time_point t = clock_.steady(); t < wake; t = clock_.steady()) {
      if (std::optional<PollEnd> end =
              wait_events(std::chrono::ceil<milliseconds>(wake - t), {settings_.interrupt_fd, -1})) {
        return RunnerOutcome{end_of(*end), ""};
      }
    }
    return start_session("the last session ended: " + supervisor_->last_end());
  }

  // Starts a session and runs its first turn. The outcome when the runner must end.
  std::optional<RunnerOutcome> start_session(const std::string& why) {
    try {
      supervisor_->start();
    } catch (const Error& e) {
      if (!announced_) throw;
      log_(e.what());
      return std::nullopt;
    }
    renew_pending_ = false;
    renew_pulse_.clear();
    const int session = supervisor_->sessions();
    state_.session = session;
    state_.host_pid = supervisor_->pid();
    state_.context_tokens.reset();
    save_state();
    log_("session " + std::to_string(session) + " of the agent host started (pid " +
         (state_.host_pid ? std::to_string(*state_.host_pid) : std::string("?")) + "): " + why);
    std::string text = passive_block();
    const Message start{{psyche_, utc_now_rfc3339(), SenderBasis::Live},
                        "[LIVE_START] session " + std::to_string(session) + " of " + psyche_ + " for " + self_ +
                            " (runner " + std::to_string(::getpid()) + ")" +
                            (session > 1 ? ", after " + why : std::string()) + "\n"};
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
                                                      "' ended at once: " + supervisor_->last_end() +
                                                      "; is it the agent host? " + std::string(kInstallHint)};
        }
        return std::nullopt;
      case Turn::Kind::Result:
        account(turn);
        if (turn.result.is_error) log_("the first turn failed: " + first_line(turn.result.text.value_or(""), 300));
        log_("session " + std::to_string(session) + "'s first turn ended (" + turn_cost_text(turn) + ")");
        note_save(save_before);
        save_state();
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The host has ended (or must): it is reaped, and what it left on its standard error told.
  void host_gone(const std::string& why) {
    supervisor_->gone(why);
    state_.host_pid.reset();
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

  // Hands `text` to the host as one user turn and reads its events until the turn's result; the
  // timers go on meanwhile.
  Turn run_turn(const std::string& text) {
    return supervisor_->run_turn(text, {.interrupt_fd = settings_.interrupt_fd,
                                        .ends = [this] { return !limits_changed(); },
                                        .written = [this] { save_state(); },  // for live status: the turn under way
                                        .between =
                                            [this] {
                                              fire_timers();
                                              return std::min(until(pulses_.next_due()), until_self_check());
                                            }});
  }

  // What a turn cost counts against the limits, and its context is the session's size.
  void account(const Turn& turn) {
    state_.cost_usd += turn.cost_usd;
    count_turn(state_.spend, clock_.wall(), turn.cost_usd);
    state_.last_turn_cost_usd = turn.cost_usd;
    state_.context_tokens = turn.result.context_tokens;
  }

  std::string turn_cost_text(const Turn& turn) const {
    return "cost $" + usd_text(turn.cost_usd) + ", context " +
           (turn.result.context_tokens ? std::to_string(*turn.result.context_tokens) + " tokens"
                                       : std::string("unknown"));
  }

  // A session whose context has grown past the bound is handed a [PULSE] out of turn (the Psyche
  // saves what changed at a pulse); after that pulse's turn it is ended (end_for_bound), and the
  // next session starts from the save. The outcome when the runner must end.
  std::optional<RunnerOutcome> pulse_before_new_session() {
    renew_pending_ = false;
    const std::string pulse = "[PULSE] seq=" + std::to_string(pulses_.next_seq());
    log_("the context of session " + std::to_string(supervisor_->sessions()) + " is " +
         std::to_string(state_.context_tokens.value_or(0)) + " tokens, past the bound of " + bound_text() +
         ": a pulse, at which the Psyche saves, then a new session from the save");
    renew_pulse_ = queue(pulse + "\n", pulse);
    if (renew_pulse_.empty()) return std::nullopt;
    last_periodic_ = renew_pulse_;
    state_.news_since_pulse = false;
    return handle(renew_pulse_);
  }

  void end_for_bound() {
    renew_pulse_.clear();
    const int session = supervisor_->sessions();
    const HostEnd ended = supervisor_->end(milliseconds(10000));
    state_.host_pid.reset();
    renew_why_ = "the context of session " + std::to_string(session) + " grew past " + bound_text();
    log_("session " + std::to_string(session) + " of the agent host ended (" + ended.how +
         ") for a new one that starts from the save");
  }

  // ---- messages ----

  std::optional<RunnerOutcome> handle(const std::string& name) {
    const Steady::time_point handed = clock_.steady();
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
    state_.turn = TurnUnderWay{from, id, utc_rfc3339(clock_.wall())};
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
    account(turn);
    // What makes the next periodic pulse worth a turn: anything but the runner's own pulses.
    if (from != psyche_ || directive) state_.news_since_pulse = true;
    if (turn.result.is_error) {
      inbox.give_back(name);
      error_hold_ = true;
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
    const Steady::time_point delivered = clock_.steady();
    inbox.done(name);
    ++state_.turns;
    state_.last_turn = utc_rfc3339(clock_.wall());
    if (state_.turns % kPruneEvery == 0) inbox.prune_read();
    note_save(save_before);
    log_("turn " + std::to_string(state_.turns) + " for " + about + " ended (hand-out " +
         ms_text(ms_between(handed, turn.written)) + " ms, deliveries " +
         ms_text(ms_between(turn.result_at, delivered)) + " ms, the Psyche " +
         ms_text(ms_between(turn.written, turn.result_at)) + " ms; " + turn_cost_text(turn) + ")");
    if (!renew_pulse_.empty() && name == renew_pulse_) {
      end_for_bound();
    } else {
      const std::uint64_t bound = settings_.context_bound_tokens;
      renew_pending_ = bound > 0 && turn.result.context_tokens && *turn.result.context_tokens > bound;
    }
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
    state_.last_save = SaveSeen{utc_rfc3339(clock_.wall()), after->size};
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
    if (pulses_.arm(clock_.wall(), *request->in_seconds, request->note, id, refused)) {
      log_("scheduled pulse armed: in " + std::to_string(*request->in_seconds) + " s, note=" + request->note);
      save_state();
    } else {
      log_("no timer for [SCHEDULE_PULSE] " + id + ": " + refused);
    }
  }

  // Its notes are the Self's words: shown with no control, as a message's body is.
  std::string passive_block() { return text::visible_text(pulses_.take_passive_block(clock_.wall()).value_or("")); }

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

  // Whether the last periodic pulse still waits to be handed out, or is being handed out.
  bool periodic_waits() const {
    const PerchPaths& paths = perch_.paths;
    return !last_periodic_.empty() &&
           (path_exists(paths.inbox() / last_periodic_) || path_exists(paths.claimed() / last_periodic_));
  }

  void fire_timers() {
    DuePulses due = pulses_.take_due(clock_.wall());
    if (due.periodic) {
      error_hold_ = false;
      // A pulse still waiting makes another one useless: the Psyche is behind, not idle. A pulse
      // after which nothing reached the Psyche finds nothing new: the template's reasons to speak
      // at a pulse are all news since the last one (a scheduled pulse comes on its own).
      if (periodic_waits()) {
        log_("no [PULSE] this period: the last one still waits");
      } else if (!state_.news_since_pulse) {
        log_("no [PULSE] this period: nothing reached the Psyche since the last one");
      } else {
        const std::string pulse = "[PULSE] seq=" + std::to_string(pulses_.next_seq());
        last_periodic_ = queue(pulse + "\n", pulse);
        state_.news_since_pulse = false;
      }
    }
    for (const ScheduledPulse& pulse : due.scheduled) {
      error_hold_ = false;
      queue("[PULSE] scheduled note=" + pulse.note + "\n", "the scheduled [PULSE] note=" + pulse.note);
    }
    if (due.periodic || !due.scheduled.empty()) save_state();
    if (clock_.steady() >= next_self_check_) check_self();
  }

  milliseconds until_self_check() const {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(next_self_check_ - clock_.steady()));
  }

  // A Psyche whose Self is gone or dead for two periods signs itself off.
  void check_self() {
    const auto every = std::clamp<std::chrono::seconds>(settings_.period / 4, std::chrono::seconds(1), kRescan);
    next_self_check_ = clock_.steady() + every;
    std::optional<Perch> self = store_.find(self_);
    if (self && store_.is_alive(*self)) {
      self_gone_since_.reset();
      return;
    }
    if (!self_gone_since_) {
      self_gone_since_ = clock_.steady();
      log_("the Self's perch " + self_ + (self ? " is not alive" : " is gone") +
           "; the Psyche signs off if it stays so for " + std::to_string(2 * settings_.period.count()) + " s");
      return;
    }
    if (!signoff_queued_ && clock_.steady() - *self_gone_since_ > 2 * settings_.period) {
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
    if (supervisor_->running()) {
      const HostEnd ended = supervisor_->end(milliseconds(outcome.end == RunnerEnd::SignedOff ? 10000 : 5000));
      log_("the agent host ended (" + ended.how + ")");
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
  Clock& clock_;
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
  std::unique_ptr<AgentHost> host_;
  std::optional<HostSupervisor> supervisor_;
  bool announced_ = false;
  // A model service error: nothing is handed out until the next pulse.
  bool error_hold_ = false;
  // The Self was told that a limit holds; it is told again only after the limit let go.
  bool told_hold_ = false;
  // The session's context has grown past the bound; the pulse after which it ends; why the next
  // session starts.
  bool renew_pending_ = false;
  std::string renew_pulse_;
  std::string renew_why_;
  bool state_error_logged_ = false;
  std::string last_periodic_;
  std::string started_name_;
  Steady::time_point next_self_check_;
  std::optional<Steady::time_point> self_gone_since_;
  bool signoff_queued_ = false;
};

}  // namespace

RunnerOutcome run_psyche(const Store& store, const RunnerSettings& settings) { return Runner(store, settings).run(); }

}  // namespace pelk::live
