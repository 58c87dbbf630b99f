// What a running case reaches: its cancel hooks, called on timeout, and the scratch it leaves to the
// runner to keep on failure.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/harness_testing.h"
#include "process/process.h"
#include "testkit/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace harness_testing;

// Set by the case's thread and read by the test's, hence atomic; -1 stands for a wait that has not
// returned.
std::atomic<int> g_child_wait_status{-1};
std::atomic<bool> g_stale_hook_ran{false};
std::atomic<bool> g_late_hook_ran{false};

// Waits on a child that never writes; only the CancelHook's kill can end the wait.
void blocked_on_child() {
  {
    // Destroyed at the end of this block, long before the timeout, so it must have left the list
    // of hooks by then.
    harness::CancelHook gone([] { g_stale_hook_ran = true; });
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  process::Fd read_end(fds[0]), write_end(fds[1]);
  process::Child child = process::Command("sleep").arg("1000").stdout_mode(process::Stdio::fd(write_end.get())).spawn();
  // The parent's copy of the write end has to go, or read() below would see no end of file when
  // the child dies.
  write_end.reset();
  // Registered before kill_child: hooks run in order of creation, so this one shows that a
  // throwing hook does not keep the next from running.
  harness::CancelHook throwing([] { throw std::runtime_error("hook trouble"); });
  harness::CancelHook kill_child([killer = child.killer()] { killer.kill(); });
  char byte;
  // Ends with 0, end of file, once the killed child has closed its end; only an interrupted call
  // is repeated.
  while (::read(read_end.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  const int status = child.wait().raw();
  g_child_wait_status = status;
  // By now the case is cancelled, so the constructor calls this function itself.
  harness::CancelHook late([] { g_late_hook_ran = true; });
  // The watchdog has already reported the case as timed out, so this message must not reach the
  // report.
  harness::fail("the child ended: a late result");
}

TEST(Timeout, CancelHooksKillTheChildAndTheRunGoesOn) {
  g_child_wait_status = -1;
  g_stale_hook_ran = false;
  g_late_hook_ran = false;
  // One thread: the cases after the blocked one run only if the run goes on without it.
  RunResult r = run_harness({"--timeout=1", "--test-threads", "1"},
                            {{"a_blocked", blocked_on_child}, {"b_pass", pass}, {"c_pass", pass}});
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.seconds, 3.0);
  EXPECT_EQ(outcomes(r.out),
            (std::map<std::string, std::string>{{"a_blocked", "TIMED OUT"}, {"b_pass", "ok"}, {"c_pass", "ok"}}));
  const std::vector<ResultLine> lines = result_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().name, "a_blocked");
  // Not before the limit of 1 s, and with less than a second of delay.
  EXPECT_GE(lines.front().seconds, 1.0);
  EXPECT_LT(lines.front().seconds, 2.0);

  const int status = g_child_wait_status;
  ASSERT_NE(status, -1) << "the case did not unwind before run() returned";
  // SIGKILL as the cause shows that the hook ended the child, not its own exit after 1000 s.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(g_stale_hook_ran) << "a destroyed hook was called";
  EXPECT_TRUE(g_late_hook_ran) << "a hook made after the timeout was not called at once";

  EXPECT_TRUE(contains(failures_section(r.out),
                       "\n---- a_blocked ----\ntest timed out after 1 s; a cancel hook failed: hook trouble\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "a late result"));
  EXPECT_EQ(closing_line_without_time(closing_lines(r.out).first),
            "test result: FAILED. 2 passed; 1 failed; 0 filtered out");
  EXPECT_EQ(closing_lines(r.out).second, "2 passed, 1 failed");
  EXPECT_EQ(r.err, "");
}

// Whether `pid` names a process that has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No stat file means that the process is gone.
  if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return false;
  // The name in parentheses may itself hold spaces or ')', so the state is looked for after the
  // last one: "42 (a) b) S 1" gives "S".
  return text.substr(text.rfind(')') + 2, 1) != "Z";
}

std::atomic<pid_t> g_grandchild{0};

// The way a suite's fixture guards a child: in a group of its own, the group killed on timeout.
void blocked_on_grandchild() {
  process::Child child = process::Command("/bin/sh")
                             .args({"-c", "sleep 100 & echo $!; wait"})
                             .stdout_mode(process::Stdio::Piped)
                             .process_group(0)
                             .spawn();
  harness::CancelHook kill_group([killer = child.killer()] { killer.kill_group(); });
  std::optional<process::Fd> out = child.take_stdout();
  std::string line;
  // Reads up to the newline, not to end of file: the background sleep inherits the pipe and would
  // hold it open for 100 s.
  for (char c; line.find('\n') == std::string::npos && ::read(out->get(), &c, 1) == 1;) line += c;
  g_grandchild = std::stoi(line);
  child.wait();
}

TEST(Timeout, KillingTheGroupLeavesNoGrandchildBehind) {
  g_grandchild = 0;
  RunResult r = run_harness({"--timeout=1"}, {{"blocked", blocked_on_grandchild}});
  EXPECT_EQ(outcomes(r.out), (std::map<std::string, std::string>{{"blocked", "TIMED OUT"}}));
  const pid_t grandchild = g_grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild is not a child of this process, so it cannot be waited for; its state is polled
  // for up to 5 s.
  for (auto deadline = Clock::now() + 5s; running(grandchild) && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild)) << "grandchild " << grandchild << " outlived its timed-out case";
}

// A scratch directory owned the way a suite's home is: handed to the runner at the end of its
// scope.
class Scratch {
 public:
  // The removal holds its own copy of the path, since the runner may call it after this object is
  // gone.
  Scratch()
      : path_(testkit::ScratchDir("harness_scratch").release().string()),
        keep_(path_, [path = path_] { std::filesystem::remove_all(path); }) {}
  ~Scratch() { keep_.release(); }
  const std::string& path() const { return path_; }

 private:
  // Declared before keep_, whose initialiser reads it: members are initialised in order of
  // declaration.
  std::string path_;
  harness::KeepOnFailure keep_;
};

// Cases may run on several workers at once, and each writes to the map.
std::mutex g_scratch_mu;
std::map<std::string, std::string> g_scratch;  // case name -> its scratch

void note_scratch(const std::string& name, const Scratch& scratch) {
  std::lock_guard lock(g_scratch_mu);
  g_scratch[name] = scratch.path();
}

std::vector<TestCase> scratch_cases() {
  return {
      {"fails",
       [] {
         Scratch s;
         note_scratch("fails", s);
         harness::fail("broken");
       }},
      {"passes",
       [] {
         Scratch s;
         note_scratch("passes", s);
       }},
      {"fails_after_its_scratch",
       [] {
         {
           // Released with no exception in flight, so it is removed at once; the failure that
           // follows comes too late to keep it.
           Scratch s;
           note_scratch("fails_after_its_scratch", s);
         }
         harness::fail("broken later");
       }},
      {"caught_inside",
       [] {
         Scratch s;
         note_scratch("caught_inside", s);
         try {
           // Released while the exception unwinds, so it is put aside; the case then passes and
           // the runner removes it.
           Scratch inner;
           note_scratch("caught_inside_inner", inner);
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
         }
       }},
      {"times_out",
       [] {
         Scratch s;
         note_scratch("times_out", s);
         hang_until_cancelled();
       }},
  };
}

TEST(KeepHome, KeepsTheScratchOfFailedCasesOnlyAndNamesIt) {
  struct Row {
    std::vector<std::string> args;
    std::string variable_value;  // of TEST_KEEP_HOME; "" unset
    bool keeps;
  };
  for (const Row& row :
       std::vector<Row>{{{"--keep-home"}, "", true}, {{}, "1", true}, {{}, "0", false}, {{}, "", false}}) {
    SCOPED_TRACE(testing::PrintToString(row.args) + " TEST_KEEP_HOME=" + row.variable_value);
    g_scratch.clear();
    if (row.variable_value.empty()) {
      ::unsetenv("TEST_KEEP_HOME");
    } else {
      ::setenv("TEST_KEEP_HOME", row.variable_value.c_str(), 1);
    }
    std::vector<std::string> args = row.args;
    args.push_back("--timeout=1");
    std::vector<const char*> argv = make_argv(args);
    std::ostringstream out, err;
    const int status = harness::run(static_cast<int>(argv.size() - 1), argv.data(), scratch_cases(), out, err,
                                    {.keep_home_variable = "TEST_KEEP_HOME"});
    ::unsetenv("TEST_KEEP_HOME");
    EXPECT_EQ(status, 1);
    // Five cases but six paths, as caught_inside notes two.
    ASSERT_EQ(g_scratch.size(), 6u);
    for (const auto& [name, path] : g_scratch) {
      // fails_after_its_scratch fails too, but its directory was gone by then.
      const bool kept = row.keeps && (name == "fails" || name == "times_out");
      EXPECT_EQ(std::filesystem::exists(path), kept) << name;
      EXPECT_EQ(contains(out.str(), "kept for inspection: " + path + "\n"), kept) << name << "\n" << out.str();
      // Clears away what was kept, so that the rows leave nothing behind.
      std::filesystem::remove_all(path);
    }
    if (row.keeps) {
      EXPECT_TRUE(contains(out.str(), "---- fails ----\nbroken\nkept for inspection: " + g_scratch["fails"] + "\n"))
          << out.str();
    }
  }
}

}  // namespace
