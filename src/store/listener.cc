#include "store/listener.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "store/error.h"
#include "store/files.h"
#include "store/liveness.h"
#include "store/session.h"

namespace pelk {

namespace {

constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// A claim is checked before anything is written, and the perch set up only once the lock is held
// (see the constructor): a second listener of a kind is refused without touching the record.
Claimant claimant_of(const ListenerStart& start) {
  return Claimant{.pid = ::getpid(), .session = start.session, .takeover = start.takeover};
}

ListenerLock acquire(const Store& store, const Perch& perch, const ListenerStart& start, ListenerKind kind) {
  if (start.setup) {
    check_claim(store, perch.id, claimant_of(start));
    store.root().make_dirs(perch.paths.dir);
  }
  TakeoverOptions options;
  options.kind = kind;
  options.takeover = start.takeover;
  options.host_pid = start.host_pid;
  options.note = start.note;
  return ListenerLock::acquire(perch.paths, perch.id, options);
}

}  // namespace

// Makes the listener the perch's pid for as long as it waits, and hands the perch back to its
// earlier owner afterwards. A listener that never waits (poll --once with a message pending)
// leaves the record as it is: two rewrites that cancel out would cost more than the hand-out.
class Listener::PidTakeover {
 public:
  // Refuses a perch whose record cannot be read before anything is handed out.
  PidTakeover(const Store& store, const Perch& perch) : store_(store), perch_(perch) {
    RecordRead record_read = store_.read_record(perch_);
    if (!record_read.ok()) {
      throw failure("cannot read the record of perch '" + perch_.id + "' (" + record_read.why() + "); pelk poll " +
                    perch_.id + " --setup rewrites it");
    }
  }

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
  const Store& store_;
  const Perch& perch_;
  bool tried_ = false;
  bool taken_ = false;
  std::optional<std::int64_t> previous_;
};

Listener::Listener(const Store& store, const Perch& perch, const ListenerStart& start, ListenerKind kind,
                   std::uint32_t inbox_events, std::uint32_t claimed_events)
    : store_(store),
      perch_(perch),
      note_(start.note),
      lock_(acquire(store, perch, start, kind)),
      inbox_(perch_.paths),
      request_name_(lock_.request_path().filename().string()),
      inbox_events_(inbox_events),
      claimed_events_(claimed_events) {
  if (start.setup) {
    const Claimant claimant = claimant_of(start);
    perch_ = setup_for_session(store, perch.id, claimant.pid, claimant.session);
  } else {
    takeover_ = std::make_unique<PidTakeover>(store_, perch_);
  }
  store.root().make_dirs(perch_.paths.inbox());  // a link planted as inbox/ fails the listener here
  if ((ended_early_ = check_store())) return;
  // Opens (and makes) inbox/, claimed/ and read/ before anything is handed out: a link planted
  // there fails the listener while every message is still pending.
  inbox_.open();
}

std::optional<PollEnd> Listener::arm() {
  if (watch_) return std::nullopt;
  watch_.emplace();
  try {
    inbox_wd_ = watch_->add(perch_.paths.inbox(), inbox_events_ | kGone);
    perch_wd_ = watch_->add(perch_.paths.dir, IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kGone);
    if (claimed_events_ != 0) watch_->add(perch_.paths.claimed(), claimed_events_);
  } catch (const Error&) {
    if (std::optional<PollEnd> end = check_store()) return end;  // gone meanwhile
    throw;
  }
  // Stopped, removed or asked to hand over before the watches were there: no event will tell.
  if (std::optional<PollEnd> end = check_store()) return end;
  if (takeover_asked()) return PollEnd::TakenOver;
  return std::nullopt;
}

Listener::~Listener() = default;

std::optional<PollEnd> Listener::poll_once(int timeout_ms, const EndSignals& signals, bool& changed) {
  std::vector<pollfd> fds = {
      {watch_ ? watch_->fd() : -1, POLLIN, 0}, {signals.interrupt_fd, POLLIN, 0}, {signals.host_fd, POLLIN, 0}};
  for (const EndCheck& check : signals.checks) fds.push_back({check.fd, POLLIN, 0});
  int n = ::poll(fds.data(), fds.size(), timeout_ms);  // a negative fd is left out by poll(2)
  if (n < 0) {
    if (errno == EINTR) return std::nullopt;
    throw failure(errno_text("cannot wait for messages", errno));
  }
  if (n == 0) return std::nullopt;
  if (fds[1].revents != 0) return PollEnd::Interrupted;
  if (fds[2].revents != 0) return PollEnd::HostGone;
  for (std::size_t i = 0; i < signals.checks.size(); ++i) {
    if (fds[3 + i].revents == 0) continue;
    if (std::optional<PollEnd> end = signals.checks[i].ends()) return end;
  }
  if (fds[0].revents != 0) {
    changed = true;
    return handle_events();
  }
  return std::nullopt;
}

std::optional<PollEnd> Listener::look(const EndSignals& signals, bool& changed) {
  // From the first look on, a stop or a takeover between two messages is seen.
  if (!armed()) {
    if (std::optional<PollEnd> end = arm()) return end;
  }
  return poll_once(0, signals, changed);
}

std::optional<PollEnd> Listener::wait(std::chrono::milliseconds sleep, const EndSignals& signals) {
  if (!armed()) {
    // What arrived since the caller looked is not in the watch's queue: it looks again first.
    return arm();
  }
  if (takeover_) takeover_->take();  // what arrives meanwhile is in the watch's queue
  const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(sleep.count(), 0, INT_MAX));
  bool changed = false;
  if (std::optional<PollEnd> end = poll_once(timeout, signals, changed)) return end;
  if (!changed) {  // the safety net, or the caller's own timer
    if (std::optional<PollEnd> end = check_store()) return end;
    if (takeover_asked()) return PollEnd::TakenOver;
    sweep();
  }
  return std::nullopt;
}

std::optional<PollEnd> Listener::handle_events() {
  for (const WatchEvent& event : watch_->drain()) {
    if (event.mask & IN_Q_OVERFLOW) {
      if (std::optional<PollEnd> end = check_store()) return end;
      if (takeover_asked()) return PollEnd::TakenOver;
      continue;
    }
    bool ours = event.wd == inbox_wd_ || event.wd == perch_wd_;
    if (ours && event.name.empty() && (event.mask & kGone)) return PollEnd::Removed;
    if (event.wd != perch_wd_) continue;
    if (event.name == kReadyFile && (event.mask & (IN_DELETE | IN_MOVED_FROM))) return PollEnd::Stopped;
    if (event.name == request_name_ && (event.mask & IN_MOVED_TO) && takeover_asked()) return PollEnd::TakenOver;
  }
  return std::nullopt;
}

bool Listener::takeover_asked() {
  try {
    taken_over_by_ = lock_.takeover_requested();
  } catch (const Error& e) {
    note_(std::string("pelk: ") + e.what());
    return false;
  }
  return taken_over_by_.has_value();
}

std::optional<PollEnd> Listener::check_store() const {
  if (!is_dir(perch_.paths.inbox())) return PollEnd::Removed;
  if (!path_exists(perch_.paths.ready())) return PollEnd::Stopped;
  return std::nullopt;
}

void Listener::sweep() {
  try {
    inbox_.sweep_abandoned();
  } catch (const Error& e) {
    note_(std::string("pelk: ") + e.what());
  }
}

void Listener::finish(std::optional<PollEnd> end) {
  // A perch that was stopped or removed is left as it is.
  if (takeover_ && end != PollEnd::Stopped && end != PollEnd::Removed) takeover_->hand_back();
}

}  // namespace pelk
