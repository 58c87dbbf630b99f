// Throughput and loss: `senders` threads each run `pelk send x s<k>` `count` times, one after the
// other, while one `pelk poll x` hands the messages out. Every body is unique, so the poller's
// output shows which message arrived, which twice and which never.
//
// The floor: the same threads starting /bin/true as often, through the same process library,
// once before and once after the pelk run, so that a change of load shows on both sides.
//
//   throughput [--json] [senders] [count] [pelk]      (defaults: 4, 500, the pelk built beside it)
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "process/process.h"
#include "support/scratch_home.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `job(sender, i)` for i < count on `senders` threads at once; returns the seconds taken.
// The first error of any thread is thrown once all have ended.
template <typename Job>
double run_concurrently(int senders, int count, Job job) {
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(senders));
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&job, &error = errors[static_cast<std::size_t>(k)], k, count] {
      try {
        for (int i = 0; i < count; ++i) job(k, i);
      } catch (...) {
        error = std::current_exception();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return seconds(Clock::now() - start);
}

double true_rate(int senders, int count) {
  double took = run_concurrently(senders, count, [](int, int) { process::Command("/bin/true").input("").output(); });
  return senders * count / took;
}

// Counts the bodies "msg <k> <i>" in the poller's output.
class Tally {
 public:
  Tally(int senders, int count) : count_(count), seen_(static_cast<std::size_t>(senders * count), 0) {}

  void read_from(int fd) {
    std::string pending;
    process::read_chunks(fd, [&](std::string_view chunk) {
      pending.append(chunk);
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        note_line(pending.substr(start, end - start));
      }
      pending.erase(0, start);
    });
  }

  // Waits until every one of `expected` messages has been seen or `deadline` has passed.
  void wait_for(std::size_t expected, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return distinct_ >= expected; });
  }

  struct Counts {
    std::size_t received = 0, distinct = 0, duplicated = 0;
    Clock::time_point last_new;
  };
  Counts counts() {
    std::lock_guard lock(mutex_);
    return {received_, distinct_, received_ - distinct_, last_new_};
  }

 private:
  void note_line(const std::string& line) {
    int k = 0, i = 0;
    if (std::sscanf(line.c_str(), "msg %d %d", &k, &i) != 2 || i < 0 || i >= count_) return;
    std::size_t at = static_cast<std::size_t>(k * count_ + i);
    if (k < 0 || at >= seen_.size()) return;
    std::lock_guard lock(mutex_);
    ++received_;
    if (seen_[at]++ == 0) {
      ++distinct_;
      last_new_ = Clock::now();
      changed_.notify_all();
    }
  }

  int count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> seen_;
  std::size_t received_ = 0, distinct_ = 0;
  Clock::time_point last_new_;
};

}  // namespace

int main(int argc, char** argv) {
  bool json = argc > 1 && std::string(argv[1]) == "--json";
  int first = json ? 2 : 1;
  int senders = argc > first ? std::atoi(argv[first]) : 4;
  int count = argc > first + 1 ? std::atoi(argv[first + 1]) : 500;
  std::string pelk = argc > first + 2 ? argv[first + 2] : PELK_LOCATION;
  if (senders < 1 || count < 1 || argc > first + 3) {
    std::fprintf(stderr, "usage: throughput [--json] [senders] [count] [pelk]\n");
    return 2;
  }
  try {
    pelk::testing::ScratchHome home("throughput", pelk);
    double floor_before = true_rate(senders, count);

    pelk::testing::StartedPoller started = pelk::testing::start_poller(home, "x", {}, std::chrono::seconds(5));
    process::Child& poller = started.child;
    process::Fd out = *poller.take_stdout();
    Tally tally(senders, count);
    std::thread reader([&tally, fd = out.get()] { tally.read_from(fd); });
    // On an error below, the poller is killed so that the reader sees the end of its output.
    struct Stopper {
      process::Child& poller;
      std::thread& reader;
      ~Stopper() {
        if (!reader.joinable()) return;
        try {
          poller.kill();
        } catch (const std::exception&) {
        }
        reader.join();
      }
    } stopper{poller, reader};

    std::atomic<int> failed{0};
    // Made before the clock starts: a timed send copies it instead of building it and its environment.
    const process::Command send = home.pelk({"send", "x"});
    Clock::time_point start = Clock::now();
    run_concurrently(senders, count, [&](int k, int i) {
      try {
        // Appended, not "s" + ...: g++ 12's -Wrestrict false positive at -O3.
        std::string from = "s", body = "msg ";
        from += std::to_string(k);
        body += std::to_string(k) + " " + std::to_string(i) + "\n";
        process::Output sent = process::Command(send).arg(from).input(body).output();
        if (!sent.status.success()) ++failed;
      } catch (const std::exception&) {
        ++failed;
      }
    });
    Clock::time_point sent_all = Clock::now();
    const std::size_t delivered = static_cast<std::size_t>(senders * count - failed.load());
    // What is still on its way arrives within moments; a lost message never does.
    tally.wait_for(delivered, sent_all + std::chrono::seconds(10));
    long poller_rss = bench::peak_rss_kib(poller.id());
    process::Output stopped = home.run({"stop", "x"});
    process::ExitStatus poll_status = poller.wait();
    reader.join();
    double floor_after = true_rate(senders, count);

    Tally::Counts counts = tally.counts();
    std::size_t lost = delivered - counts.distinct;
    Clock::time_point end = counts.distinct == delivered ? counts.last_new : sent_all;
    double rate = static_cast<double>(counts.distinct) / seconds(end - start);
    // Both floor runs started as many processes: their mean rate is the total over the total time.
    double floor_rate = 2.0 / (1.0 / floor_before + 1.0 / floor_after);
    if (json) {
      std::printf(
          "{\"senders\":%d,\"per_sender\":%d,\"send_failures\":%d,\"received\":%zu,\"distinct\":%zu,"
          "\"lost\":%zu,\"duplicated\":%zu,\"rate\":%.1f,\"floor_rate\":%.1f,\"poller_peak_rss_kib\":%ld,"
          "\"poll_exit\":%d}\n",
          senders, count, failed.load(), counts.received, counts.distinct, lost, counts.duplicated, rate, floor_rate,
          poller_rss, poll_status.code());
    } else {
      std::printf("%d senders x %d messages, one poller:\n", senders, count);
      std::printf("  %.1f messages/s (floor: /bin/true started at %.1f/s)\n", rate, floor_rate);
      std::printf("  send failures %d, lost %zu, duplicated %zu\n", failed.load(), lost, counts.duplicated);
      std::printf("  poller peak RSS %ld KiB; poll exit %s\n", poller_rss, poll_status.describe().c_str());
    }
    if (!stopped.status.success()) std::fprintf(stderr, "pelk stop x failed: %s", stopped.stderr_bytes.c_str());
    return failed.load() == 0 && lost == 0 && counts.duplicated == 0 && poll_status.success() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "throughput: %s\n", e.what());
    return 1;
  }
}
