#include "poller.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "error.h"
#include "files.h"
#include "liveness.h"
#include "session.h"
#include "watch.h"

namespace pelk {

namespace {

constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::size_t kPruneEvery = 64;
constexpr std::string_view kTakeoverName = "poller.takeover";

using Clock = std::chrono::steady_clock;

// Makes the poller the perch's pid for as long as it waits, and hands the perch back to its
// earlier owner afterwards. A poller that never waits (--once with a message pending) leaves
// the record as it is: two rewrites that cancel out would cost more than the hand-out itself.
class PidTakeover {
 public:
  // Refuses a perch whose record cannot be read before anything is handed out.
  PidTakeover(const Store& store, const Perch& perch) : store_(store), perch_(perch) { read(); }

  // Once, before the first wait. A record gone by then goes with its perch, which the watch
  // reports; there is nothing to take.
  void take() {
    if (tried_) return;
    tried_ = true;
    RecordRead record_read = store_.read_record(perch_);
    if (!record_read.ok()) return;
    previous_ = record_read.record->pid();
    Record record = *record_read.record;
    record.set_pid(::getpid());
    store_.write_record(perch_, record);
    taken_ = true;
  }

  void hand_back() const {
    // Never to a process that has ended: the record would name a dead pid either way.
    if (!taken_ || !previous_ || !pid_alive(previous_)) return;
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
      throw failure("cannot read the record of perch '" + perch_.id + "' (" + record_read.why() +
                    "); pelk poll " + perch_.id + " --setup rewrites it");
    }
    return record_read;
  }

  const Store& store_;
  const Perch& perch_;
  bool tried_ = false;
  bool taken_ = false;
  std::optional<std::int64_t> previous_;
};

}  // namespace

class Poller::Loop {
 public:
  Loop(const Store& store, const Perch& perch, const PollerStart& start)
      : store_(store), perch_(perch), note_(start.note), lock_(acquire(store, perch, start)), inbox_(perch_.paths) {
    if (start.setup) {
      perch_ = setup_for_session(store, perch.id, ::getpid(), start.session);
    } else {
      takeover_.emplace(store_, perch_);
    }
    store.root().make_dirs(perch_.paths.inbox());
    // Watch first, look second: nothing that arrives in between can be missed.
    try {
      inbox_wd_ = watch_.add(paths().inbox(), IN_MOVED_TO | kGone);
      perch_wd_ = watch_.add(paths().dir, IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kGone);
    } catch (const Error&) {
      if ((ended_early_ = check_store())) return;  // gone meanwhile
      throw;
    }
    if ((ended_early_ = check_store())) return;
    // Opens (and makes) inbox/, claimed/ and read/ before anything is claimed: a link planted
    // there fails the poll while every message is still pending.
    inbox_.open();
  }

  const Perch& perch() const { return perch_; }
  std::optional<PollEnd> ended_early() const { return ended_early_; }

  PollOutcome run(const PollOptions& options) {
    options_ = &options;
    PollOutcome result;
    try {
      result = outcome(ended_early_ ? *ended_early_ : loop());
    } catch (...) {
      if (takeover_) takeover_->hand_back();
      throw;
    }
    // A perch that was stopped or removed is left as it is.
    if (takeover_ && result.end != PollEnd::Stopped && result.end != PollEnd::Removed) takeover_->hand_back();
    return result;
  }

 private:
  static PollerLock acquire(const Store& store, const Perch& perch, const PollerStart& start) {
    if (start.setup) store.root().make_dirs(perch.paths.dir);
    TakeoverOptions takeover;
    takeover.takeover = start.takeover;
    takeover.note = start.note;
    return PollerLock::acquire(perch.paths, perch.id, takeover);
  }

  const PerchPaths& paths() const { return perch_.paths; }

  PollEnd loop() {
    if (takeover_asked()) return PollEnd::TakenOver;
    returned_ = lock_.return_stranded_claims();
    if (returned_ > 0) {
      note_("pelk: " + std::to_string(returned_) + (returned_ == 1 ? " message" : " messages") +
                    " claimed by a poller that ended before writing " + (returned_ == 1 ? "it" : "them") +
                    " out whole went back into the inbox");
    }
    sweep();
    idle_since_ = Clock::now();
    for (;;) {
      std::vector<PendingMessage> pending = inbox_.pending();
      if (wakes_poller(pending)) {
        std::size_t before = handed_out_;
        std::optional<PollEnd> end = hand_out(pending);
        if (handed_out_ > before) idle_since_ = Clock::now();
        if (end) return *end;
        if (handed_out_ > before && options_->once) {
          inbox_.prune_read();
          return PollEnd::HandedOut;
        }
        // Listing read/ is the dearest step of a hand-out; a few extra kept messages are not.
        if (handed_out_ - pruned_at_ >= kPruneEvery) {
          inbox_.prune_read();
          pruned_at_ = handed_out_;
        }
      }
      if (look_again_) {  // events were read while handing out: what they announced is not seen yet
        look_again_ = false;
        continue;
      }
      std::optional<std::chrono::milliseconds> left = time_left();
      if (left && left->count() <= 0) return PollEnd::TimedOut;
      if (takeover_) takeover_->take();  // what arrives meanwhile is in the watch's queue
      if (std::optional<PollEnd> end = wait(left)) return *end;
    }
  }

 private:
  PollOutcome outcome(PollEnd end) const {
    PollOutcome result{end, handed_out_, std::nullopt, returned_};
    if (end == PollEnd::TakenOver) result.taken_over_by = taken_over_by_;
    return result;
  }

  std::optional<std::chrono::milliseconds> time_left() const {
    if (!options_->timeout) return std::nullopt;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since_);
    return *options_->timeout - spent;
  }

  // Hands out the pending messages in order. Returns how the poll ends when it ends between two.
  std::optional<PollEnd> hand_out(const std::vector<PendingMessage>& pending) {
    for (const PendingMessage& message : pending) {
      if (std::optional<PollEnd> end = between_messages()) return end;
      if (!inbox_.claim(message.name)) continue;  // gone (stop --all and a sweep, say)
      std::string text;
      try {
        Message m = inbox_.read_claimed(message.name);
        text = format_message(options_->format, message_id(message.name), m, message.deferred);
      } catch (const Error& e) {
        // Done rather than left to wake every poller again.
        note_(std::string("pelk: skipped an unreadable message: ") + e.what());
        inbox_.done(message.name);
        continue;
      }
      try {
        write_all(options_->out_fd, text, "standard output");
      } catch (const Error& e) {
        inbox_.give_back(message.name);
        throw failure(std::string(e.what()) + "; the message is back in the inbox");
      }
      // Written whole: only now is it handed out.
      inbox_.done(message.name);
      ++handed_out_;
    }
    return std::nullopt;
  }

  // One look, without waiting, at the signal descriptor and the watch.
  std::optional<PollEnd> between_messages() {
    pollfd fds[2] = {{watch_.fd(), POLLIN, 0}, {options_->interrupt_fd, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, options_->interrupt_fd >= 0 ? 2 : 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    if (options_->interrupt_fd >= 0 && fds[1].revents != 0) return PollEnd::Interrupted;
    if (fds[0].revents != 0) {
      look_again_ = true;
      return handle_events();
    }
    return std::nullopt;
  }

  // Sleeps until the inbox may have changed, at most `left`. Returns how the poll ends, if it does.
  std::optional<PollEnd> wait(std::optional<std::chrono::milliseconds> left) {
    pollfd fds[2] = {{watch_.fd(), POLLIN, 0}, {options_->interrupt_fd, POLLIN, 0}};
    std::chrono::milliseconds sleep = options_->rescan;
    if (left) sleep = std::min(sleep, *left);
    int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(sleep.count(), 0, INT32_MAX));
    int n = ::poll(fds, options_->interrupt_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) return std::nullopt;
      throw failure(errno_text("cannot wait for messages", errno));
    }
    if (n == 0) {  // the safety net, or the timeout
      if (std::optional<PollEnd> end = check_store()) return end;
      if (takeover_asked()) return PollEnd::TakenOver;
      sweep();
      return std::nullopt;
    }
    if (fds[1].revents != 0 && options_->interrupt_fd >= 0) return PollEnd::Interrupted;
    return handle_events();
  }

  // Reads the queued events; returns how the poll ends when one of them ends it.
  std::optional<PollEnd> handle_events() {
    for (const WatchEvent& event : watch_.drain()) {
      if (event.mask & IN_Q_OVERFLOW) {
        if (std::optional<PollEnd> end = check_store()) return end;
        if (takeover_asked()) return PollEnd::TakenOver;
        continue;
      }
      bool ours = event.wd == inbox_wd_ || event.wd == perch_wd_;
      if (ours && event.name.empty() && (event.mask & kGone)) return PollEnd::Removed;
      if (event.wd != perch_wd_) continue;
      if (event.name == kReadyFile && (event.mask & (IN_DELETE | IN_MOVED_FROM))) return PollEnd::Stopped;
      if (event.name == kTakeoverName && (event.mask & IN_MOVED_TO) && takeover_asked()) return PollEnd::TakenOver;
    }
    return std::nullopt;
  }

  bool takeover_asked() {
    try {
      taken_over_by_ = lock_.takeover_requested();
    } catch (const Error& e) {
      note_(std::string("pelk: ") + e.what());
      return false;
    }
    return taken_over_by_.has_value();
  }

  std::optional<PollEnd> check_store() const {
    if (!is_dir(paths().inbox())) return PollEnd::Removed;
    if (!path_exists(paths().ready())) return PollEnd::Stopped;
    return std::nullopt;
  }

  void sweep() {
    try {
      inbox_.sweep_abandoned();
    } catch (const Error& e) {
      note_(std::string("pelk: ") + e.what());
    }
  }

  const Store& store_;
  Perch perch_;
  std::function<void(std::string_view)> note_;
  PollerLock lock_;
  std::optional<PidTakeover> takeover_;
  Inbox inbox_;
  const PollOptions* options_ = nullptr;
  std::optional<PollEnd> ended_early_;
  Watch watch_;
  int inbox_wd_ = -1;
  int perch_wd_ = -1;
  std::size_t handed_out_ = 0;
  std::size_t returned_ = 0;
  bool look_again_ = false;
  std::size_t pruned_at_ = 0;
  Clock::time_point idle_since_;
  std::optional<std::int64_t> taken_over_by_;
};


Poller::Poller(const Store& store, const Perch& perch, const PollerStart& start)
    : loop_(std::make_unique<Loop>(store, perch, start)) {}
Poller::~Poller() = default;
const Perch& Poller::perch() const { return loop_->perch(); }
std::optional<PollEnd> Poller::ended_early() const { return loop_->ended_early(); }
PollOutcome Poller::run(const PollOptions& options) { return loop_->run(options); }

bool wakes_poller(const std::vector<PendingMessage>& pending) {
  return std::any_of(pending.begin(), pending.end(), [](const PendingMessage& m) { return !m.deferred; });
}


}  // namespace pelk
