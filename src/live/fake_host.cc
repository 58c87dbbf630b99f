/*
 * Runs a runner's sessions in one process and without real waiting. FakeHost::send asks the script
 * for an answer and notes when it is due, and FakeHost::read delivers it once the clock has got
 * there. FakeClock::wait moves time on only when the watch finds nothing, stopping at the next
 * planned action or late answer, and advance then runs the actions that are due.
 */
#include "live/fake_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace pelk::live::testing {

namespace {

using std::chrono::milliseconds;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 1;
}

}  // namespace

FakeClock::FakeClock(WallTime start)
    : start_(start),
      wall_(start),
      steady_(Steady::time_point(std::chrono::hours(24 * 1000))),
      interrupt_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The step is the shortest of up_to, the time to the first action and the time to the next wake.
// With a wait of 60 s, an action 10 s ahead and a wake 2 s ahead, the clock moves 2 s.
void FakeClock::wait(milliseconds up_to, const std::function<bool(milliseconds)>& watch) {
  if (watch(milliseconds(0))) {
    idle_waits_ = 0;
    return;
  }
  milliseconds by = std::max(up_to, milliseconds(0));
  if (!actions_.empty()) by = std::min(by, std::chrono::duration_cast<milliseconds>(actions_.begin()->first - wall_));
  for (Steady::time_point wake : wakes_) {
    if (wake > steady_) by = std::min(by, std::chrono::duration_cast<milliseconds>(wake - steady_));
  }
  by = std::max(by, milliseconds(0));
  // Counts waits that neither find anything nor move time. Any find or forward step resets the
  // count, so only an unbroken run of more than 100000 throws.
  if (by.count() == 0 && actions_.empty() && ++idle_waits_ > 100000) {
    throw std::logic_error("the runner waits for nothing, again and again, " + std::to_string(elapsed().count()) +
                           " ms in: it would spin");
  }
  advance(by);
}

void FakeClock::advance(milliseconds by) {
  wall_ += by;
  steady_ += by;
  if (by.count() > 0) idle_waits_ = 0;
  std::erase_if(wakes_, [&](Steady::time_point wake) { return wake <= steady_; });
  while (!actions_.empty() && actions_.begin()->first <= wall_) {
    // Moved out and erased before it runs, so the action may itself call at(). One it plans for a
    // moment already reached runs in this same loop.
    std::function<void()> action = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
    action();
  }
}

void FakeClock::at(WallTime when, std::function<void()> action) { actions_.emplace(when, std::move(action)); }

void FakeClock::wake_at(Steady::time_point when) { wakes_.push_back(when); }

void FakeClock::interrupt(bool limits) {
  limits_asked_ = limits;
  const std::uint64_t one = 1;
  if (::write(interrupt_.get(), &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write failed");
}

bool FakeClock::limits_changed() {
  std::uint64_t count = 0;
  // Reading sets the eventfd back to 0, so the descriptor stops being readable. It is
  // non-blocking, so with no interrupt pending the read fails at once.
  if (::read(interrupt_.get(), &count, sizeof count) != sizeof count) return false;
  return std::exchange(limits_asked_, false);
}

void FakeHost::start() {
  // Counted before on_start, so a start that throws counts too, and the session fields below keep
  // their old values.
  ++script_.starts;
  script_.on_start(script_.starts);
  running_ = true;
  session_ = script_.starts;
  turn_ = 0;
  total_ = 0;
  pending_.reset();
}

std::optional<std::int64_t> FakeHost::pid() const {
  if (!running_) return std::nullopt;
  return 100000 + session_;
}

bool FakeHost::send(std::string_view text, Clock::Steady::time_point) {
  if (!running_) return false;
  ++turn_;
  script_.turns.push_back({std::string(text), session_, clock_.elapsed()});
  pending_ = script_.answer(std::string(text), turn_);
  // An answer that takes no time is due already; a later one needs a wake, or a long wait would
  // jump past its moment.
  due_ = clock_.steady() + pending_->takes;
  if (pending_->takes.count() > 0) clock_.wake_at(due_);
  return true;
}

// The timeout goes unused, because blocking here would cost real time while the fake clock stood
// still.
HostRead FakeHost::read(milliseconds, int interrupt_fd) {
  HostRead got;
  if (readable(interrupt_fd)) {
    got.interrupted = true;
    return got;
  }
  if (!running_) {
    got.ended = true;
    return got;
  }
  // A hanging answer stays pending, so each read comes back empty until the runner ends, kills or
  // restarts the session.
  if (!pending_ || pending_->end == FakeAnswer::End::Hangs || clock_.steady() < due_) return got;
  FakeAnswer answer = std::move(*pending_);
  pending_.reset();
  if (answer.meanwhile) answer.meanwhile();
  HostEvent init;
  init.kind = HostEvent::Kind::Init;
  got.events.push_back(std::move(init));
  // The session ends after Init without a Result, and this answer's cost is not added.
  if (answer.end == FakeAnswer::End::Ends) {
    running_ = false;
    got.ended = true;
    return got;
  }
  // Results carry the session's running total: answers of 0.10 and 0.25 report 0.10 and then 0.35.
  total_ += answer.cost_usd;
  HostEvent result;
  result.kind = HostEvent::Kind::Result;
  result.is_error = answer.error;
  result.text = answer.text;
  result.total_cost_usd = total_;
  result.context_tokens = answer.context_tokens;
  got.events.push_back(std::move(result));
  return got;
}

HostEnd FakeHost::end(milliseconds) {
  // A session that already ended by itself or was killed is not counted.
  if (running_) ++script_.ends_asked;
  running_ = false;
  return {"ended", ""};
}

}  // namespace pelk::live::testing
