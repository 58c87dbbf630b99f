// How fast a waiting poller hands out a message: a `pelk poll` waits at a perch in a scratch
// state root; each round delivers a small message by the store call that `pelk send` makes, and
// the latency is the time from the rename into the inbox (the arrival time that the message's
// file name carries, taken just before the rename) to the moment the message's line is read on
// the poller's standard output. With --watch, a `pelk watch` waits instead, and the latency is to
// its line telling that the message waits; after each round, outside the time, `pelk read` reads
// it, so that the next message is news again.
//
// Beside it, round for round, the floor: a bare process that waits on inotify for a rename into
// a directory and writes the name to a pipe, timed the same way from the moment just before this
// process renames a file into that directory to the line read. It is what the kernel and the
// scheduler of this machine cost at least, so a loaded machine shows in both; no process ends
// meanwhile on either side.
//
//   wake_latency [--json] [--watch] [rounds] [pelk]      (defaults: 200, the pelk built beside it)
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "process/process.h"
#include "store/inbox.h"
#include "store/perch.h"
#include "store/watcher.h"
#include "support/scratch_home.h"

namespace {

namespace fs = std::filesystem;

// Reads a stream until `line` (with its line feed) has been seen.
class LineWaiter {
 public:
  explicit LineWaiter(int fd) : fd_(fd) {}
  bool wait_for(const std::string& line) {
    if (process::read_until(fd_, text_, line, process::kNoDeadline) != process::ReadEnd::Done) return false;
    text_.erase(0, text_.find(line) + line.size());
    return true;
  }

 private:
  int fd_;
  std::string text_;
};

// The floor's waiter: a forked child that watches `dir` and writes the name of each file renamed
// into it, a line each. Made before any thread exists.
class BareWaiter {
 public:
  explicit BareWaiter(const fs::path& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::close(fds[0]);
      watch(dir, fds[1]);
    }
    ::close(fds[1]);
    out_ = process::Fd(fds[0]);
    LineWaiter ready(out_.get());
    if (!ready.wait_for("ready\n")) throw std::runtime_error("the bare waiter did not start");
  }
  ~BareWaiter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BareWaiter(const BareWaiter&) = delete;
  BareWaiter& operator=(const BareWaiter&) = delete;
  int fd() const { return out_.get(); }

 private:
  [[noreturn]] static void watch(const fs::path& dir, int out) {
    int in = ::inotify_init1(IN_CLOEXEC);
    if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_MOVED_TO) < 0) ::_exit(1);
    if (::write(out, "ready\n", 6) != 6) ::_exit(1);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) ::_exit(0);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buf + at);
        char line[NAME_MAX + 2];
        std::size_t len = ::strnlen(event->name, event->len);
        std::memcpy(line, event->name, len);
        line[len] = '\n';
        if (::write(out, line, len + 1) != static_cast<ssize_t>(len + 1)) ::_exit(1);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  pid_t pid_ = -1;
  process::Fd out_;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The arrival time that a message's file name carries (ns since the epoch).
std::int64_t arrival_ns(const std::string& name) { return std::stoll(name.substr(0, 20)); }

double micros_since(std::int64_t ns) { return static_cast<double>(now_ns() - ns) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool json = false, watch = false;
  for (; first < argc && std::string(argv[first]).starts_with("--"); ++first) {
    json = json || std::string(argv[first]) == "--json";
    watch = watch || std::string(argv[first]) == "--watch";
  }
  int rounds = argc > first ? std::atoi(argv[first]) : 200;
  std::string pelk = argc > first + 1 ? argv[first + 1] : PELK_LOCATION;
  if (rounds < 1 || argc > first + 2) {
    std::fprintf(stderr, "usage: wake_latency [--json] [--watch] [rounds] [pelk]\n");
    return 2;
  }
  try {
    pelk::testing::ScratchHome home("wake_latency", pelk);
    const fs::path floor_in = home.beside("floor/in"), floor_tmp = home.beside("floor/tmp");
    fs::create_directories(floor_in);
    fs::create_directories(floor_tmp);
    BareWaiter bare(floor_in);
    LineWaiter bare_lines(bare.fd());

    auto start = [&] {
      return watch ? pelk::testing::start_listener(home.pelk({"watch", "x", "--setup"}), "x", std::chrono::seconds(5))
                   : pelk::testing::start_poller(home, "x", {}, std::chrono::seconds(5));
    };
    pelk::testing::StartedPoller poller = start();
    const pelk::Store store{pelk::StateRoot(home.root())};
    const pelk::Inbox inbox(store.find("x").value().paths);
    const std::string told = "from s. Read it with: pelk read x\n";
    process::Fd out = *poller.child.take_stdout();
    std::optional<LineWaiter> poller_lines(out.get());
    // A watch lets a burst of lines go at once and then paces them, to stay within the agent
    // host's limit on events: it is started again, outside the time, before its burst is spent,
    // so that each round times how soon a line can go rather than the pace.
    const int burst = static_cast<int>(pelk::WatchOptions{}.burst);
    int status = 0;
    std::vector<double> latencies, floor;
    // One message first, so that every measured one meets a poller that is set up and waiting.
    for (int i = -1; i < rounds && status == 0; ++i) {
      std::string body = "wake-" + std::to_string(i) + "\n";
      const std::string sent = inbox.deliver(pelk::MessageHeader{"s", pelk::utc_now_rfc3339()}, body, false);
      if (!poller_lines->wait_for(watch ? told : "\n" + body)) {
        std::fprintf(stderr, "the listener's output ended early\n");
        status = 1;
        break;
      }
      if (i >= 0) latencies.push_back(micros_since(arrival_ns(sent)));
      if (watch && !home.pelk({"read", "x"}).output().status.success()) {
        std::fprintf(stderr, "pelk read failed\n");
        status = 1;
        break;
      }
      if (watch && (i + 2) % burst == 0) {
        poller.child.kill();
        poller.child.wait();
        poller = start();
        out = *poller.child.take_stdout();
        poller_lines.emplace(out.get());
      }

      std::string name = "m";  // appended, not "m" + ...: g++ 12's -Wrestrict false positive at -O3
      name += std::to_string(i);
      std::ofstream(floor_tmp / name) << body;
      const std::int64_t renamed = now_ns();
      if (::rename((floor_tmp / name).c_str(), (floor_in / name).c_str()) != 0) {
        std::fprintf(stderr, "rename failed: %s\n", std::strerror(errno));
        status = 1;
        break;
      }
      if (!bare_lines.wait_for(name + "\n")) {
        std::fprintf(stderr, "the bare waiter's output ended early\n");
        status = 1;
        break;
      }
      if (i >= 0) floor.push_back(micros_since(renamed));
    }
    poller.child.kill();
    poller.child.wait();
    if (status != 0) return status;

    using bench::quantile;
    if (json) {
      std::printf(
          "{\"rounds\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,\"floor_p50_us\":%.1f,"
          "\"floor_p99_us\":%.1f}\n",
          rounds, quantile(latencies, 0.5), quantile(latencies, 0.99), quantile(latencies, 1.0), quantile(floor, 0.5),
          quantile(floor, 0.99));
    } else {
      std::printf("wake latency over %d messages (rename into the inbox -> line read), microseconds:\n", rounds);
      std::printf("  pelk %s    p50 %.1f   p99 %.1f   max %.1f\n", watch ? "watch" : "poll ", quantile(latencies, 0.5),
                  quantile(latencies, 0.99), quantile(latencies, 1.0));
      std::printf("  bare inotify  p50 %.1f   p99 %.1f   max %.1f\n", quantile(floor, 0.5), quantile(floor, 0.99),
                  quantile(floor, 1.0));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wake_latency: %s\n", e.what());
    return 1;
  }
}
