// The performance budget of pelk in one table. Every figure is measured in the same run as the
// floor it is compared with, so that a slower or busier machine shifts both sides.
//
//   budget [--quick]        (bench/run builds it and runs it; see bench/README.md)
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/budget_table.h"
#include "bench/store_walk.h"
#include "process/process.h"
#include "support/scratch_home.h"

namespace {

namespace fs = std::filesystem;
using bench::Goal;
using bench::Quantity;
using bench::Row;
using bench::Unit;
using Clock = std::chrono::steady_clock;

// The suite's own sleeps: the deferred-send case waits 0.5 s and then 1.5 s; on one thread the
// poll case's 0.5 s start pause comes on top.
constexpr double kSuiteFloor = 2.0;
constexpr double kSuiteFloorOneThread = 2.5;
constexpr double kMemoryGoalBytes = 8e6;
constexpr double kBridgeMemoryGoalBytes = 16e6;

struct Plan {
  bool quick = false;
  int suite_repeats = 3;
  int startup_warmup = 3, startup_runs = 40, startup_rounds = 8;
  int wake_rounds = 200;
  int backlog_runs = 3;
  int senders = 4, per_sender = 500;
  int killed_poller_messages = 1000;
  int live_messages = 200;
  int bridge_rounds = 1000, bridge_per_sender = 500;  // as many round trips as the floor makes
  std::vector<std::pair<int, int>> store_sizes_and_runs = {{1000, 20}, {10000, 10}};

  static Plan quick_plan() {
    Plan p;
    p.quick = true;
    p.suite_repeats = 1;
    p.startup_warmup = 1;
    p.startup_runs = 10;
    p.startup_rounds = 2;
    p.wake_rounds = 50;
    p.backlog_runs = 1;
    p.per_sender = 100;
    p.killed_poller_messages = 200;
    p.live_messages = 50;
    p.bridge_rounds = 50;
    p.bridge_per_sender = 100;
    p.store_sizes_and_runs = {{1000, 5}, {10000, 3}};
    return p;
  }
};

// Progress on standard error, with the seconds since the start, so that a slow step shows.
void progress(const std::string& text) {
  static const Clock::time_point start = Clock::now();
  std::fprintf(stderr, "== %5.1f s  %s\n", std::chrono::duration<double>(Clock::now() - start).count(), text.c_str());
}

Quantity secs(double s) { return {s, Unit::Seconds}; }
Quantity counted(double n) { return {n, Unit::Count}; }
Quantity bytes_from_kib(long kib) { return {static_cast<double>(kib) * 1024.0, Unit::Bytes}; }

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

std::string machine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model, virt = "bare metal";
  while (std::getline(cpuinfo, line)) {
    if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) virt = "VM";
  }
  utsname u{};
  ::uname(&u);
  return std::to_string(std::thread::hardware_concurrency()) + " CPUs (" + model + ", " + virt + "), Linux " +
         u.release;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// One word of a hyperfine -N command line, quoted where the shell-word splitting needs it.
std::string word(const std::string& s) {
  if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-=+,:") ==
      std::string::npos) {
    return s;
  }
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The peak resident memory of `command` run to its end, in KiB, measured by peak_rss.
long peak_rss_kib(const process::Command& command) {
  process::Command helper(PEAK_RSS_BINARY);
  helper.env_clear();
  for (const std::string& entry : command.environment()) {
    std::size_t eq = entry.find('=');
    helper.env(entry.substr(0, eq), entry.substr(eq + 1));
  }
  helper.arg(command.program()).args(command.arguments());
  process::Output out = helper.stdin_mode(process::Stdio::Null).output();
  if (!out.status.success()) throw std::runtime_error(out.stderr_bytes);
  return std::stol(out.stdout_bytes);
}

// The system calls that `command` makes, run to its end with every thread and child it starts
// (strace -c -f).
double system_calls(const process::Command& command) {
  testkit::ScratchDir dir("pelk_budget_strace");
  const fs::path summary = dir.path() / "summary";
  process::Command strace("strace");
  strace.env_clear();
  for (const std::string& entry : command.environment()) {
    std::size_t eq = entry.find('=');
    strace.env(entry.substr(0, eq), entry.substr(eq + 1));
  }
  strace.args({"-c", "-f", "-o", summary.string(), command.program()}).args(command.arguments());
  process::Output out = strace.stdin_mode(process::Stdio::Null).output();
  if (!out.status.success()) throw std::runtime_error("strace failed: " + out.stderr_bytes);
  std::ifstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.ends_with(" total")) continue;
    std::istringstream words(line);
    std::string percent, seconds, per_call, calls;
    if (words >> percent >> seconds >> per_call >> calls) return std::stod(calls);
  }
  throw std::runtime_error("strace gave no total");
}

std::string command_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += word(w);
  }
  return line;
}

struct Timed {
  std::string name;
  std::string command;
  std::string prepare = "/bin/true";
  int exit_code = 0;  // what every run must end with
};

// Runs `commands` with hyperfine (-N: no shell) against the state root `root` and returns each
// one's median in seconds. The runs are split into `rounds` hyperfine runs of every command in
// turn, and each median is over the runs of all rounds: a command and its floor are then timed
// across the same stretch of time, so a slow spell of a shared machine weighs on both alike.
// Throws when a run ends with another exit code than expected.
std::vector<double> hyperfine(const std::vector<Timed>& commands, const fs::path& root, const fs::path& json,
                              int warmup, int runs, int rounds = 1) {
  std::vector<std::vector<double>> times(commands.size());
  for (int round = 0; round < rounds; ++round) {
    const int runs_now = runs / rounds + (round < runs % rounds ? 1 : 0);
    process::Command h("hyperfine");
    // hyperfine's --ignore-failure is for all commands at once; the exit codes are checked below.
    h.args({"-N", "--style", "none", "--ignore-failure", "--warmup", std::to_string(round == 0 ? warmup : 1), "--runs",
            std::to_string(runs_now), "--export-json", json.string()});
    for (const Timed& t : commands) h.args({"--prepare", t.prepare});
    for (const Timed& t : commands) h.args({"--command-name", t.name, t.command});
    pelk::testing::at_home(h, root.parent_path());
    h.stdin_mode(process::Stdio::Null);
    process::Output out = h.output();
    if (!out.status.success()) throw std::runtime_error("hyperfine failed: " + out.stderr_bytes);
    nlohmann::json results = nlohmann::json::parse(std::ifstream(json)).at("results");
    if (results.size() != commands.size()) {
      throw std::runtime_error("hyperfine gave " + std::to_string(results.size()) + " results");
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      for (const auto& code : results[i].at("exit_codes")) {
        if (code.is_number_integer() && code.get<int>() == commands[i].exit_code) continue;
        throw std::runtime_error(commands[i].name + " ended with exit code " + code.dump() + ", not " +
                                 std::to_string(commands[i].exit_code));
      }
      for (const auto& t : results[i].at("times")) times[i].push_back(t.get<double>());
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& all : times) medians.push_back(bench::median(all));
  return medians;
}

class Budget {
 public:
  explicit Budget(Plan plan) : plan_(std::move(plan)), scratch_("pelk_budget") {}

  void run() {
    std::string started = utc_now();
    double load_before = load_average();
    suite();
    startup();
    backlog();
    wake();
    throughput();
    killed_poller();
    live();
    bridge();
    store();
    read_framing();
    memory();
    progress("done");
    std::printf("pelk performance budget%s, %s\n", plan_.quick ? " (--quick: fewer runs, figures rougher)" : "",
                started.c_str());
    std::printf("machine: %s; load average %.2f at start, %.2f at end\n\n", machine().c_str(), load_before,
                load_average());
    std::fputs(table_.render().c_str(), stdout);
  }

  bool all_met() const { return table_.all_met(); }

 private:
  // Each section measures into rows; one that cannot be measured says why in its rows.
  template <typename Measure>
  void guarded(const std::vector<std::string>& rows, Measure measure) {
    try {
      measure();
    } catch (const std::exception& e) {
      for (const std::string& what : rows) table_.add(Row{what, std::nullopt, std::nullopt, "", {}, e.what()});
    }
  }

  fs::path new_root(const std::string& name) { return pelk::testing::state_root(scratch_.path() / name); }

  process::Command pelk_at(const fs::path& root, const std::vector<std::string>& args) const {
    return pelk::testing::pelk_at(root.parent_path()).args(args);
  }

  static void make_store(const fs::path& root, int perches, pid_t live_pid) {
    process::Output made = process::Command(BENCH_DIR "/make_store.sh")
                               .args({root.string(), std::to_string(perches), std::to_string(live_pid)})
                               .output();
    if (!made.status.success()) throw std::runtime_error("make_store.sh failed: " + made.stderr_bytes);
  }

  // A store of `perches` that list and doctor only read, kept in the build tree from one run to
  // the next: on a busy disk, deleting 60,000 files takes minutes, making them seconds. Its live
  // perches name pid 1, which is always there. Made again when make_store.sh has changed.
  static fs::path kept_store(int perches) {
    const fs::path dir = fs::path(BENCH_STORES_DIR) / std::to_string(perches);
    const fs::path complete = dir / "complete";
    std::error_code ec;
    if (fs::exists(complete) &&
        fs::last_write_time(complete, ec) > fs::last_write_time(BENCH_DIR "/make_store.sh", ec)) {
      return pelk::testing::state_root(dir);
    }
    progress("making a store of " + std::to_string(perches) + " perches (kept for later runs)");
    fs::remove_all(dir);
    make_store(pelk::testing::state_root(dir), perches, 1);
    std::ofstream(complete) << "made by bench/make_store.sh\n";
    return pelk::testing::state_root(dir);
  }

  void suite() {
    table_.section("whole suite, native_pelk (runner's \"finished in\" time, median of " +
                   std::to_string(plan_.suite_repeats) + ")");
    for (bool one_thread : {false, true}) {
      std::string what =
          one_thread ? "1 thread" : "default threads (" + std::to_string(std::thread::hardware_concurrency()) + ")";
      progress("suite, " + what);
      Row row{what,
              std::nullopt,
              secs(one_thread ? kSuiteFloorOneThread : kSuiteFloor),
              "its sleeps",
              Goal::ratio_at_most(one_thread ? 1.15 : 1.10),
              ""};
      std::vector<double> times;
      for (int i = 0; i < plan_.suite_repeats && row.failure.empty(); ++i) {
        process::Command suite(NATIVE_PELK_BINARY);
        if (one_thread) suite.args({"--test-threads", "1"});
        process::Output out = suite.stdin_mode(process::Stdio::Null).output();
        std::size_t at = out.stdout_bytes.rfind("finished in ");
        std::size_t result = out.stdout_bytes.rfind("test result: ");
        if (!out.status.success() || at == std::string::npos) {
          std::string summary = result == std::string::npos
                                    ? out.status.describe()
                                    : out.stdout_bytes.substr(result, out.stdout_bytes.find('\n', result) - result);
          row.failure = "suite failed: " + summary;
          break;
        }
        times.push_back(std::stod(out.stdout_bytes.substr(at + 12)));
      }
      if (row.failure.empty()) row.figure = secs(bench::median(times));
      table_.add(row);
    }
  }

  void startup() {
    table_.section("one pelk command, a whole process (hyperfine -N, median of " + std::to_string(plan_.startup_runs) +
                   " in " + std::to_string(plan_.startup_rounds) + " rounds; store of 100 perches)");
    const std::vector<std::string> rows = {"pelk setup",
                                           "pelk deliver (empty body)",
                                           "pelk list",
                                           "pelk poll --once, one message",
                                           "pelk deliver, no such perch (exit 1)",
                                           "pelk read, 100 pending messages"};
    progress("start-up of one command");
    guarded(rows, [&] {
      const fs::path root = new_root("startup");
      make_store(root, 100, ::getpid());
      const std::string pelk = PELK_LOCATION;
      // Each run meets what it works on fresh: poll a message delivered for it, read 100 new
      // messages and an empty read/ (a rename that replaced a file would time the disk).
      std::vector<Timed> timed = {
          {"/bin/true", "/bin/true"},
          {rows[0], command_line({pelk, "setup", "p00002"})},
          {rows[1], command_line({pelk, "deliver", "p00004", "bench"})},
          {rows[2], command_line({pelk, "list"})},
          {rows[3], command_line({pelk, "poll", "p00006", "--once"}),
           command_line({pelk, "deliver", "p00006", "bench"})},
          {rows[4], command_line({pelk, "deliver", "nobody", "bench"}), "/bin/true", 1},
          {rows[5], command_line({pelk, "read", "p00008"}), fresh_inbox(root, "p00008", 100)},
      };
      // deliver is the command agents run most, list the one people wait on, read the one an
      // agent runs for every batch of messages.
      const double goals[] = {0, 1.5, 1.3, 1.8, 1.5, 1.5, 3.5};
      std::vector<double> medians = hyperfine(timed, root, scratch_.path() / "startup.json", plan_.startup_warmup,
                                              plan_.startup_runs, plan_.startup_rounds);
      for (std::size_t i = 1; i < timed.size(); ++i) {
        table_.add(
            Row{timed[i].name, secs(medians[i]), secs(medians[0]), "/bin/true", Goal::ratio_at_most(goals[i]), ""});
      }
      memory_of("pelk setup", pelk_at(root, {"setup", "p00002"}));
      memory_of("pelk deliver", pelk_at(root, {"deliver", "p00004", "bench"}));
      memory_of("pelk list, 100 perches", pelk_at(root, {"list"}));
      pelk_at(root, {"deliver", "p00006", "bench"}).stdin_mode(process::Stdio::Null).output();
      memory_of("pelk poll --once, one message", pelk_at(root, {"poll", "p00006", "--once"}));
    });

    table_.section("system calls of one pelk command (strace -c -f, every thread and child)");
    progress("system calls");
    const std::vector<std::string> calls_rows = {"pelk read, 100 pending messages", "pelk poll --once, one message"};
    guarded(calls_rows, [&] {
      const fs::path root = new_root("calls");
      make_store(root, 100, ::getpid());
      run_prepared(fresh_inbox(root, "p00008", 100));
      table_.add(Row{calls_rows[0], counted(system_calls(pelk_at(root, {"read", "p00008"}))), std::nullopt, "",
                     Goal::at_most(counted(450)), ""});
      pelk_at(root, {"deliver", "p00006", "bench"}).stdin_mode(process::Stdio::Null).output();
      table_.add(Row{calls_rows[1], counted(system_calls(pelk_at(root, {"poll", "p00006", "--once"}))), std::nullopt,
                     "", Goal::none(), ""});
    });
  }

  // A backlog read page by page, as an agent reads it (pelk read again and again until it says
  // that no more wait): the cost of a message when 10,000 wait, against that when 100 do.
  void backlog() {
    table_.section("pelk read again and again until no more messages wait (fresh messages of 40 bytes; " +
                   std::to_string(plan_.backlog_runs) + " runs of 10,000, " + std::to_string(plan_.backlog_runs * 5) +
                   " of 100; median)");
    progress("a backlog read to its end");
    const std::vector<std::string> rows = {"100 pending, per message", "10,000 pending, per message"};
    guarded(rows, [&] {
      const fs::path root = new_root("backlog");
      make_store(root, 1, ::getpid());
      std::vector<double> small, large;
      for (int run = 0; run < plan_.backlog_runs; ++run) {
        for (int i = 0; i < 5; ++i) small.push_back(read_to_the_end(root, "p00001", 100) / 100);
        large.push_back(read_to_the_end(root, "p00001", 10000) / 10000);
      }
      const Quantity per_small = secs(bench::median(small));
      table_.add(Row{rows[0], per_small, std::nullopt, "", Goal::none(), ""});
      table_.add(
          Row{rows[1], secs(bench::median(large)), per_small, "per message of 100", Goal::ratio_at_most(2.0), ""});
    });
  }

  // Seconds that reading `count` fresh messages at `id` takes, pelk read after pelk read until
  // the end line; every message must come once.
  double read_to_the_end(const fs::path& root, const std::string& id, int count) {
    run_prepared(fresh_inbox(root, id, count));
    const Clock::time_point start = Clock::now();
    std::size_t shown = 0;
    for (;;) {
      process::Output out = pelk_at(root, {"read", id}).stdin_mode(process::Stdio::Null).output();
      if (!out.status.success()) throw std::runtime_error("pelk read failed: " + out.stderr_bytes);
      for (std::size_t at = 0; (at = out.stdout_bytes.find("\n--- pelk message ", at)) != std::string::npos; ++at) {
        ++shown;
      }
      shown += out.stdout_bytes.starts_with("--- pelk message ");
      if (out.stdout_bytes.find("--- end: no more messages wait") != std::string::npos) break;
      if (shown > static_cast<std::size_t>(count)) break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (shown != static_cast<std::size_t>(count)) {
      throw std::runtime_error("read showed " + std::to_string(shown) + " of " + std::to_string(count) + " messages");
    }
    return took;
  }

  // The command line that gives the perch `id` below `root` `count` fresh messages (fresh_inbox).
  static std::string fresh_inbox(const fs::path& root, const std::string& id, int count) {
    return command_line({FRESH_INBOX_BINARY, root.string(), id, std::to_string(count)});
  }

  static void run_prepared(const std::string& line) {
    process::Output out = process::Command("/bin/sh").args({"-c", line}).stdin_mode(process::Stdio::Null).output();
    if (!out.status.success()) throw std::runtime_error(line + ": " + out.stderr_bytes);
  }

  void wake() {
    for (bool watch : {false, true}) {
      table_.section(std::string(watch ? "notify latency, rename into the inbox -> the line of a waiting pelk watch ("
                                       : "wake latency, rename into the inbox -> line on the poller's stdout (") +
                     std::to_string(plan_.wake_rounds) + " messages" + (watch ? ", each read before the next)" : ")"));
      progress(watch ? "notify latency" : "wake latency");
      const std::string prefix = watch ? "watch " : "poll ";
      guarded({prefix + "p50", prefix + "p99"}, [&] {
        process::Command latency(WAKE_LATENCY_BINARY);
        latency.arg("--json");
        if (watch) latency.arg("--watch");
        process::Output out = latency.arg(std::to_string(plan_.wake_rounds)).output();
        if (!out.status.success()) throw std::runtime_error("wake_latency failed: " + out.stderr_bytes);
        nlohmann::json j = nlohmann::json::parse(out.stdout_bytes);
        auto us = [&j](const char* key) { return secs(j.at(key).get<double>() / 1e6); };
        table_.add(
            Row{prefix + "p50", us("p50_us"), us("floor_p50_us"), "bare inotify waiter", Goal::ratio_at_most(1.3), ""});
        // The tail is the machine's scheduling more than either side's work: shown, not judged.
        table_.add(Row{prefix + "p99", us("p99_us"), us("floor_p99_us"), "bare inotify waiter", Goal::none(), ""});
      });
    }
  }

  void throughput() {
    const std::string senders = std::to_string(plan_.senders), each = std::to_string(plan_.per_sender);
    table_.section("throughput, " + senders + " concurrent senders x " + each + " messages, one poller");
    progress("throughput");
    guarded({"messages per second", "messages lost", "messages duplicated"}, [&] {
      process::Output out = process::Command(THROUGHPUT_BINARY).args({"--json", senders, each}).output();
      nlohmann::json j = nlohmann::json::parse(out.stdout_bytes.empty() ? "null" : out.stdout_bytes);
      if (!j.is_object()) throw std::runtime_error("throughput failed: " + out.stderr_bytes);
      // At least 0.8x the rate of the same threads starting /bin/true: a ratio (floor / rate) of 1.25.
      table_.add(Row{"messages per second", Quantity{j.at("rate").get<double>(), Unit::PerSecond},
                     Quantity{j.at("floor_rate").get<double>(), Unit::PerSecond}, "/bin/true x" + senders,
                     Goal::ratio_at_most(1.25), ""});
      auto count = [&j](const char* key) { return Quantity{j.at(key).get<double>(), Unit::Count}; };
      table_.add(Row{"messages lost", count("lost"), std::nullopt, "", Goal::at_most({0, Unit::Count}), ""});
      table_.add(
          Row{"messages duplicated", count("duplicated"), std::nullopt, "", Goal::at_most({0, Unit::Count}), ""});
      if (j.at("send_failures").get<int>() != 0) {
        table_.add(
            Row{"sends that failed", count("send_failures"), std::nullopt, "", Goal::at_most({0, Unit::Count}), ""});
      }
      memory_.push_back(Row{"pelk poll, waiting, after all messages",
                            bytes_from_kib(j.at("poller_peak_rss_kib").get<long>()), std::nullopt, "",
                            Goal::at_most({kMemoryGoalBytes, Unit::Bytes}), ""});
    });
  }

  void killed_poller() {
    const std::string n = std::to_string(plan_.killed_poller_messages);
    table_.section("killed poller, " + n + " hand-outs of 1 KB into a slow reader, SIGKILL at random moments");
    progress("killed poller");
    guarded({"messages lost", "repeats after one kill, at most"}, [&] {
      process::Output out = process::Command(KILLED_POLLER_BINARY).args({"--json", n}).output();
      nlohmann::json j = nlohmann::json::parse(out.stdout_bytes.empty() ? "null" : out.stdout_bytes);
      if (!j.is_object()) throw std::runtime_error("killed_poller failed: " + out.stderr_bytes);
      auto count = [&j](const char* key) { return Quantity{j.at(key).get<double>(), Unit::Count}; };
      table_.add(Row{"kills", count("kills"), std::nullopt, "", Goal::none(), ""});
      table_.add(Row{"messages lost", count("lost"), std::nullopt, "", Goal::at_most({0, Unit::Count}), ""});
      table_.add(Row{"messages repeated, all kills", count("duplicated"), std::nullopt, "", Goal::none(), ""});
      table_.add(Row{"repeats after one kill, at most", count("most_repeats_after_a_kill"), std::nullopt, "",
                     Goal::at_most({1, Unit::Count}), ""});
    });
  }

  // Live mode's runner, the model left out: what it costs per message beside the host's turn.
  void live() {
    const std::string n = std::to_string(plan_.live_messages);
    table_.section("live mode's runner, " + n + " messages one at a time against the stand-in host (the runner's log)");
    progress("live mode's runner");
    const std::vector<std::string> rows = {"hand-out to the user turn written, p50",
                                           "hand-out to the user turn written, p99",
                                           "result event to the last delivery, p50",
                                           "result event to the last delivery, p99",
                                           "mean cost of turns 151-200, default context bound",
                                           "mean cost of turns 151-200, no context bound"};
    guarded(rows, [&] {
      process::Output out = process::Command(LIVE_RUNNER_BINARY).args({"--json", n}).output();
      nlohmann::json j = nlohmann::json::parse(out.stdout_bytes.empty() ? "null" : out.stdout_bytes);
      if (!j.is_object()) throw std::runtime_error("live_runner failed: " + out.stderr_bytes);
      auto ms = [&j](const char* key) { return secs(j.at(key).get<double>() / 1e3); };
      table_.add(Row{rows[0], ms("handout_p50_ms"), std::nullopt, "", Goal::none(), ""});
      table_.add(Row{rows[1], ms("handout_p99_ms"), std::nullopt, "", Goal::at_most(secs(0.002)), ""});
      table_.add(Row{rows[2], ms("delivery_p50_ms"), std::nullopt, "", Goal::none(), ""});
      table_.add(Row{rows[3], ms("delivery_p99_ms"), std::nullopt, "", Goal::at_most(secs(0.002)), ""});
      memory_.push_back(Row{"pelk live run, after " + n + " turns",
                            bytes_from_kib(j.at("runner_peak_rss_kib").get<long>()), std::nullopt, "",
                            Goal::at_most({kMemoryGoalBytes, Unit::Bytes}), ""});
      // A stand-in whose context grows 2,000 tokens a turn: the mean cost of turns 151-200 against
      // that of turns 1-50 stays flat with the context bound, and grows without it (so the row can
      // fail).
      auto usd = [&j](const char* key) { return Quantity{j.at(key).get<double>(), Unit::Dollars}; };
      table_.add(Row{rows[4], usd("turn_usd_151_200_bounded"), usd("turn_usd_1_50_bounded"), "turns 1-50",
                     Goal::ratio_at_most(1.5), ""});
      table_.add(Row{rows[5], usd("turn_usd_151_200_unbounded"), usd("turn_usd_1_50_unbounded"), "turns 1-50",
                     Goal::ratio_at_least(3.0), ""});
    });
  }

  void bridge() {
    table_.section("bridge between two machines on this one, one nats-server on loopback (" +
                   std::to_string(plan_.bridge_rounds) + " sends; 4 senders x " +
                   std::to_string(plan_.bridge_per_sender) + ")");
    progress("bridge");
    const std::vector<std::string> rows = {"spooled for x@m -> remote inbox, p50",
                                           "spooled for x@m -> remote inbox, p99",
                                           "start of pelk send x@m -> remote inbox, p50",
                                           "start of pelk send x@m -> remote inbox, p99",
                                           "4 senders spooling, messages per second",
                                           "4 senders running pelk send, per second",
                                           "messages lost",
                                           "messages duplicated or out of order",
                                           "peak memory, sending bridge",
                                           "peak memory, receiving bridge"};
#ifdef BRIDGE_BENCH_BINARY
    guarded(rows, [&] {
      process::Output out =
          process::Command(BRIDGE_BENCH_BINARY)
              .args({"--json", std::to_string(plan_.bridge_rounds), std::to_string(plan_.bridge_per_sender)})
              .output();
      nlohmann::json j = nlohmann::json::parse(out.stdout_bytes.empty() ? "null" : out.stdout_bytes);
      if (!j.is_object()) throw std::runtime_error("bridge_bench failed: " + out.stderr_bytes);
      auto us = [&j](const char* key) { return secs(j.at(key).get<double>() / 1e6); };
      const std::string floor = "bridge_floor: its files synced, publish, pull, ack";
      // Where fsync is free (tmpfs) the syncs go untimed on both sides: such a run does not count.
      const bool counted = !j.at("on_tmpfs").get<bool>();
      const std::string uncounted = counted ? "" : "not counted: on tmpfs, where fsync costs nothing";
      table_.add(Row{rows[0], us("p50_us"), us("floor_p50_us"), floor, Goal::ratio_at_most(1.3), uncounted});
      table_.add(Row{rows[1], us("p99_us"), us("floor_p99_us"), floor, Goal::ratio_at_most(1.5), uncounted});
      // The send's own process, which a local send pays too: shown, not judged.
      table_.add(Row{rows[2], us("from_start_p50_us"), us("floor_p50_us"), floor, Goal::none(), ""});
      table_.add(Row{rows[3], us("from_start_p99_us"), us("floor_p99_us"), floor, Goal::none(), ""});
      // At least 0.5x the floor's rate: a ratio (floor / rate) of at most 2.
      table_.add(Row{rows[4], Quantity{j.at("rate").get<double>(), Unit::PerSecond},
                     Quantity{j.at("floor_rate").get<double>(), Unit::PerSecond}, floor, Goal::ratio_at_most(2.0),
                     uncounted});
      // Processes, whose creation bounds them on this machine: shown beside 4 threads running /bin/true.
      table_.add(Row{rows[5], Quantity{j.at("pelk_send_rate").get<double>(), Unit::PerSecond},
                     Quantity{j.at("true_rate").get<double>(), Unit::PerSecond}, "/bin/true x4", Goal::none(), ""});
      auto count = [&j](std::initializer_list<const char*> keys) {
        double n = 0;
        for (const char* key : keys) n += j.at(key).get<double>();
        return Quantity{n, Unit::Count};
      };
      table_.add(Row{rows[6], count({"lost"}), std::nullopt, "", Goal::at_most({0, Unit::Count}), ""});
      table_.add(
          Row{rows[7], count({"duplicated", "out_of_order"}), std::nullopt, "", Goal::at_most({0, Unit::Count}), ""});
      for (auto [row, key] :
           {std::pair{8, "sending_bridge_peak_rss_kib"}, std::pair{9, "receiving_bridge_peak_rss_kib"}}) {
        table_.add(Row{rows[static_cast<std::size_t>(row)], bytes_from_kib(j.at(key).get<long>()), std::nullopt, "",
                       Goal::at_most({kBridgeMemoryGoalBytes, Unit::Bytes}), ""});
      }
    });
#else
    for (const std::string& what : rows) {
      table_.add(Row{what, std::nullopt, std::nullopt, "", {}, "not built: needs libnats-dev and nats-server"});
    }
#endif
  }

  // A command's figure is judged against the bare walk of the same store for that command
  // (store_walk.h), /bin/true's start-up added.
  void store() {
    std::string runs;
    for (auto [size, n] : plan_.store_sizes_and_runs) runs += (runs.empty() ? "" : ", ") + std::to_string(n);
    table_.section("list and doctor over a whole store (hyperfine -N, median of " + runs +
                   " runs; floor: /bin/true + a bare walk reading what the command reads)");
    struct Reader {
      std::string what;
      std::vector<std::string> args;
      int exit_code;
      bench::StoreReader walk;
    };
    // The store holds orphans on purpose: doctor finds problems.
    const std::vector<Reader> readers = {
        {"pelk list", {"list"}, 0, bench::StoreReader::List},
        {"pelk list --verbose", {"list", "--verbose"}, 0, bench::StoreReader::ListVerbose},
        {"pelk doctor", {"doctor"}, 1, bench::StoreReader::Doctor}};
    std::map<int, std::vector<double>> pelk_minus_start;  // size -> each reader's time without start-up
    for (auto [size, runs_here] : plan_.store_sizes_and_runs) {
      std::string n = std::to_string(size);
      if (size >= 1000) n.insert(n.size() - 3, ",");
      progress("store of " + n + " perches");
      std::vector<std::string> rows;
      for (const Reader& reader : readers) rows.push_back(reader.what + ", " + n + " perches");
      guarded(rows, [&, size = size, runs_here = runs_here] {
        const fs::path root = kept_store(size);
        progress("timing list and doctor");
        const std::string pelk = PELK_LOCATION;
        std::vector<Timed> timed = {{"/bin/true", "/bin/true"}};
        for (std::size_t i = 0; i < readers.size(); ++i) {
          std::vector<std::string> line = {pelk};
          line.insert(line.end(), readers[i].args.begin(), readers[i].args.end());
          timed.push_back({rows[i], command_line(line), "/bin/true", readers[i].exit_code});
        }
        std::vector<double> medians =
            hyperfine(timed, root, scratch_.path() / ("store" + std::to_string(size) + ".json"), 1, runs_here);
        for (std::size_t i = 0; i < readers.size(); ++i) {
          const double walk = timed_walk(root, readers[i].walk, runs_here);
          const Goal goal = size == 10000 ? Goal::ratio_at_most(1.15) : Goal::none();
          table_.add(Row{rows[i], secs(medians[i + 1]), secs(medians[0] + walk), "/bin/true + bare walk", goal, ""});
          pelk_minus_start[size].push_back(medians[i + 1] - medians[0]);
        }
        if (size == 10000) {
          memory_of("pelk list, 10,000 perches", pelk_at(root, {"list"}));
          memory_of("pelk doctor, 10,000 perches", pelk_at(root, {"doctor"}));
        }
      });
    }
    // Linear growth: the cost per perch, start-up taken off, stays the same from 1,000 to 10,000.
    if (pelk_minus_start.count(1000) && pelk_minus_start.count(10000)) {
      for (std::size_t i = 0; i < readers.size(); ++i) {
        const double small = pelk_minus_start[1000][i], large = pelk_minus_start[10000][i];
        table_.add(Row{readers[i].what + ", cost per perch at 10,000 / at 1,000",
                       Quantity{small > 0 ? (large / 10000) / (small / 1000) : 0, Unit::Factor}, std::nullopt, "",
                       Goal::at_most({1.2, Unit::Factor}), ""});
      }
    }
  }

  static double timed_walk(const fs::path& root, bench::StoreReader reader, int runs) {
    bench::walk_store(root, reader);  // warm, as hyperfine's warm-up run is
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      Clock::time_point start = Clock::now();
      bench::walk_store(root, reader);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return bench::median(times);
  }

  // What pelk read shows beside each body: its frame line and the mark of each of its lines.
  void read_framing() {
    table_.section("bytes that pelk read adds to a message, beside its body (50 messages, one read)");
    progress("read framing");
    const std::vector<std::string> rows = {"1-line body of 40 bytes", "40-line body of 40 bytes a line"};
    guarded(rows, [&] {
      for (std::size_t row = 0; row < rows.size(); ++row) {
        const int lines = row == 0 ? 1 : 40, messages = 50;
        const fs::path root = new_root("framing-" + std::to_string(lines));
        std::string body;
        for (int i = 0; i < lines; ++i) body += "line " + std::string(34, static_cast<char>('a' + i % 26)) + "\n";
        pelk_at(root, {"setup", "p"}).output();
        for (int i = 0; i < messages; ++i) pelk_at(root, {"deliver", "p", "bench"}).input(body).output();
        const process::Output read = pelk_at(root, {"read", "p", "--limit", "10000000"}).output();
        if (!read.status.success()) throw std::runtime_error("pelk read failed: " + read.stderr_bytes);
        // The frame of 9e8fbbe, before marks: the same frame line without its by: field, and the line
        // feed it put after each body.
        double before = 0;
        int frames = 0;
        std::size_t closing = 0;
        for (std::size_t at = 0; at < read.stdout_bytes.size();) {
          const std::size_t end = read.stdout_bytes.find('\n', at) + 1;
          const std::string line = read.stdout_bytes.substr(at, end - at);
          if (line.starts_with("--- pelk message ")) {
            const std::size_t by = line.find(" | by: ");
            before +=
                static_cast<double>(line.size() + 1 - (by == std::string::npos ? 0 : line.find(" | ", by + 1) - by));
            ++frames;
          }
          closing = line.size();
          at = end;
        }
        if (frames != messages) throw std::runtime_error("pelk read showed " + std::to_string(frames) + " messages");
        const double added =
            static_cast<double>(read.stdout_bytes.size() - closing - body.size() * messages) / messages;
        before /= messages;
        // At most 40 bytes more than before for a one-line body, and 2 more for each further line.
        table_.add(Row{rows[row], Quantity{added, Unit::Count}, Quantity{before, Unit::Count}, "frame of 9e8fbbe",
                       Goal::at_most({before + 40 + 2 * (lines - 1), Unit::Count}), ""});
      }
    });
  }

  void memory_of(const std::string& what, const process::Command& command) {
    Row row{what, std::nullopt, std::nullopt, "", Goal::at_most({kMemoryGoalBytes, Unit::Bytes}), ""};
    try {
      row.figure = bytes_from_kib(peak_rss_kib(command));
    } catch (const std::exception& e) {
      row.failure = e.what();
    }
    memory_.push_back(row);
  }

  void memory() {
    table_.section("peak memory of pelk (max RSS from wait4; the waiting poller's from /proc VmHWM)");
    progress("memory");
    guarded({"/bin/true"}, [&] {
      Quantity floor = bytes_from_kib(peak_rss_kib(process::Command("/bin/true")));
      for (Row& row : memory_) {
        row.floor = floor;
        row.floor_what = "/bin/true";
        table_.add(row);
      }
    });
  }

  Plan plan_;
  testkit::ScratchDir scratch_;
  bench::Table table_;
  std::vector<Row> memory_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "";
  if (argc > 2 || (argc == 2 && arg != "--quick")) {
    std::fprintf(stderr, "usage: budget [--quick]\n");
    return 2;
  }
  try {
    Budget budget(arg == "--quick" ? Plan::quick_plan() : Plan{});
    budget.run();
    return budget.all_met() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "budget: %s\n", e.what());
    return 1;
  }
}
