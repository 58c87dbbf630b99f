#include "harness/schedule.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "harness/context.h"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kUnwindGrace = std::chrono::seconds(kUnwindGraceSeconds);
// How often the watchdog looks at the running cases; also the latency of a timeout.
constexpr auto kWatchdogTick = std::chrono::milliseconds(20);

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

enum class Status { Pending, Running, Done, TimedOut };

struct Worker {
  std::thread thread;
  bool busy = false;
  bool exited = false;
  // Set when the case this worker runs timed out: it is no longer counted as a worker.
  std::optional<Clock::time_point> cancelled_at;
};

// Shared by run_cases() and its workers through shared_ptr: a worker stuck in a timed-out case
// may outlive run_cases(), and must still find its state there when it unwinds.
struct RunState {
  Schedule schedule;
  std::vector<std::unique_ptr<CaseContext>> contexts;

  // Guards everything below, including the reporter, so that reports never interleave.
  std::mutex mu;
  std::condition_variable changed;
  Reporter* reporter = nullptr;  // null once run_cases() has returned
  std::size_t next = 0;          // into schedule.order
  std::size_t reported = 0;
  std::vector<Status> status;
  std::vector<Clock::time_point> started;
  std::vector<Worker*> runner;
  std::vector<Result> results;
  std::deque<Worker> workers;  // a deque keeps the addresses that workers hold

  std::size_t size() const { return schedule.cases.size(); }

  // Called with mu held.
  void report(std::size_t i, Result result) {
    results[i] = std::move(result);
    if (reporter != nullptr) reporter->case_ended(schedule.cases[i].name, results[i]);
    ++reported;
    changed.notify_all();
  }
};

std::optional<std::string> call(const TestFn& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.empty()) message = "exception with an empty message";
    return message;
  } catch (...) {
    return std::string("unknown exception");
  }
}

void work(std::shared_ptr<RunState> run, Worker* self) {
  std::unique_lock lock(run->mu);
  while (run->next < run->size()) {
    const std::size_t i = run->schedule.order[run->next++];
    const auto start = Clock::now();
    run->status[i] = Status::Running;
    run->started[i] = start;
    run->runner[i] = self;
    self->busy = true;
    if (run->reporter != nullptr) run->reporter->case_started(run->schedule.cases[i].name);
    CaseContext* context = run->contexts[i].get();
    const TestFn& fn = run->schedule.cases[i].fn;
    lock.unlock();

    std::optional<std::string> failure;
    {
      CurrentCase current(context);
      failure = call(fn);
    }
    const auto end = Clock::now();
    std::vector<std::string> kept_paths = settle_scratch(*context, !failure);

    lock.lock();
    self->busy = false;
    // The watchdog has reported this case and started a worker in our place.
    if (run->status[i] == Status::TimedOut) break;
    run->status[i] = Status::Done;
    Result result;
    result.seconds = seconds_between(start, end);
    result.kept = std::move(kept_paths);
    if (failure) {
      result.outcome = Outcome::Failed;
      result.message = std::move(*failure);
    }
    run->report(i, std::move(result));
  }
  self->exited = true;
  run->changed.notify_all();
}

bool counts_as_worker(const Worker& w) { return !w.exited && !w.cancelled_at; }

// Called with run->mu held. Keeps `threads` workers for the cases not yet taken; if not a
// single worker can be had, the cases left fail rather than wait forever.
void staff(const std::shared_ptr<RunState>& run) {
  std::size_t active = 0;
  std::size_t idle = 0;
  for (const Worker& w : run->workers) {
    if (counts_as_worker(w)) {
      ++active;
      if (!w.busy) ++idle;
    }
  }
  const std::size_t pending = run->size() - run->next;
  while (active < run->schedule.threads && pending > idle) {
    Worker& w = run->workers.emplace_back();
    try {
      w.thread = std::thread(work, run, &w);
    } catch (const std::system_error& e) {
      run->workers.pop_back();
      if (active > 0) return;
      const std::string message = std::string("not run: cannot start a worker thread: ") + e.what();
      while (run->next < run->size()) {
        const std::size_t i = run->schedule.order[run->next++];
        run->status[i] = Status::Done;
        run->report(i, Result{Outcome::Failed, 0.0, message, {}});
      }
      return;
    }
    ++active;
    ++idle;
  }
}

// The watchdog: waits for every case to be reported, failing those that run too long.
void supervise(const std::shared_ptr<RunState>& run, std::unique_lock<std::mutex>& lock) {
  const std::size_t n = run->size();
  const unsigned timeout_seconds = run->schedule.timeout_seconds;
  while (run->reported < n) {
    run->changed.wait_for(lock, kWatchdogTick);
    if (timeout_seconds == 0) continue;

    const auto now = Clock::now();
    std::vector<std::pair<std::size_t, double>> overdue;
    for (std::size_t i = 0; i < n; ++i) {
      if (run->status[i] != Status::Running) continue;
      const double elapsed = seconds_between(run->started[i], now);
      if (elapsed < timeout_seconds) continue;
      run->status[i] = Status::TimedOut;
      run->runner[i]->cancelled_at = now;
      overdue.emplace_back(i, elapsed);
    }
    if (overdue.empty()) continue;

    // Hooks may take a moment (a kill, a close); workers must be able to report meanwhile.
    std::vector<std::string> hook_errors;
    lock.unlock();
    for (auto [i, elapsed] : overdue) hook_errors.push_back(cancel(*run->contexts[i]));
    lock.lock();
    for (std::size_t k = 0; k < overdue.size(); ++k) {
      std::string message = "test timed out after " + std::to_string(timeout_seconds) + " s";
      if (!hook_errors[k].empty()) message += "; a cancel hook failed: " + hook_errors[k];
      run->report(overdue[k].first, Result{Outcome::TimedOut, overdue[k].second, message, {}});
    }
    staff(run);
  }

  // Let the workers go; a timed-out case gets kUnwindGrace after its hooks ran.
  for (;;) {
    const auto now = Clock::now();
    const bool waiting = std::any_of(run->workers.begin(), run->workers.end(), [&](const Worker& w) {
      return !w.exited && (!w.cancelled_at || now < *w.cancelled_at + kUnwindGrace);
    });
    if (!waiting) break;
    run->changed.wait_for(lock, kWatchdogTick);
  }
}

}  // namespace

Ran run_cases(Schedule schedule, Reporter& reporter) {
  auto state = std::make_shared<RunState>();
  const std::size_t n = schedule.cases.size();
  state->schedule = std::move(schedule);
  for (std::size_t i = 0; i < n; ++i) {
    state->contexts.push_back(std::make_unique<CaseContext>());
    state->contexts.back()->keep_on_failure = state->schedule.keep_on_failure;
  }
  state->reporter = &reporter;
  state->status.assign(n, Status::Pending);
  state->started.assign(n, Clock::time_point());
  state->runner.assign(n, nullptr);
  state->results.assign(n, Result());

  const auto run_start = Clock::now();
  Ran ran;
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(state->mu);
    staff(state);
    supervise(state, lock);
    for (std::size_t i = 0; i < n; ++i) {
      if (state->status[i] == Status::TimedOut && !state->runner[i]->exited) {
        ran.left_behind.push_back(state->schedule.cases[i].name);
      }
    }
    for (Worker& w : state->workers) {
      if (w.exited) {
        finished.push_back(std::move(w.thread));
      } else {
        w.thread.detach();
      }
    }
    state->reporter = nullptr;
    // No worker touches the results any more: every case is reported, the stragglers only
    // ever look at their own status.
    ran.results = state->results;
  }
  for (std::thread& t : finished) t.join();
  ran.seconds = seconds_between(run_start, Clock::now());
  // What timed-out cases kept as they unwound, after their report.
  for (std::size_t i = 0; i < n; ++i) {
    if (ran.results[i].outcome == Outcome::TimedOut) {
      std::lock_guard lock(state->contexts[i]->mu);
      ran.results[i].kept = state->contexts[i]->kept;
    }
  }
  return ran;
}

std::vector<std::size_t> shuffled_order(std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Fisher-Yates by hand: std::shuffle and the distributions differ between standard libraries,
  // mt19937_64's output does not.
  std::mt19937_64 random(seed);
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[random() % i]);
  return order;
}

}  // namespace harness
