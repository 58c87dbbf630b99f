/*
 * Exercises the process library against real children: a Command built by chained setters is run
 * by output(), which collects both output streams, or by spawn(), which hands back a Child to wait
 * for, signal or take pipe ends from. Small shell scripts, procfs and plain POSIX calls supply
 * independent evidence of what the child received and how it ended. Tests that change process-wide
 * state, such as signal handling, the standard descriptors or the current directory, put it back
 * before they check the child's results, because the tests of one binary share that state. The
 * reading functions are also tested without a child, on pipes fed by the test itself.
 */
#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/scratch_dir.h"

namespace process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The trailing "sh" becomes $0 of the script, so an argument added later with arg() arrives as $1
// and not as $0.
Command shell(const std::string& script) { return Command("/bin/sh").args({"-c", script, "sh"}); }

// Counts up or down depending on the arguments, to match what `seq` prints: numbers(1, 3) gives
// "1\n2\n3\n" and numbers(3, 1) gives "3\n2\n1\n". Both bounds are included.
std::string numbers(int from, int to) {
  std::string text;
  for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) text += std::to_string(i) + "\n";
  return text;
}

// The fixed seed makes the bytes the same on each run, so a failure can be repeated. Different
// seeds let a test tell one run's data from another's.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// Splits text in which each entry is ended, not separated, by a NUL: "A=2\0C=\0" gives "A=2" and
// "C=". Newlines inside an entry survive, which a split by lines would not allow.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
    parts.push_back(text.substr(begin, end - begin));
  // After the last NUL `begin` stands one past it, which is the size of the text if nothing
  // follows. Empty text passes too and gives no parts.
  EXPECT_EQ(begin, text.size()) << "output does not end with NUL";
  return parts;
}

// Counts this process's descriptors through procfs. Tests compare a count from before with one
// from after, so the difference matters and not the number itself.
size_t open_fd_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;  // includes the iterator's own descriptor, the same each time
}

// Ends the test program when a test that would hang on a leaked pipe end runs too long,
// also when the binary is run directly rather than under ctest's TIMEOUT.
class Watchdog {
 public:
  // The thread sleeps on the condition variable and not for a fixed time, so a test that ends
  // early isn't held up until the limit. The predicate also covers a destructor that runs before
  // the thread has begun to wait.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::cerr << "watchdog: test still running after " << limit.count() << "s\n";
            // Aborting ends the whole program, since a thread stuck in a blocking read or wait
            // can't be made to fail its test from here.
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // The flag is set under the mutex so that the change can't fall between the thread's check
      // of done_ and its going to sleep. The notification would then be missed and join() would
      // last until the limit.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialized in this order and the thread uses the mutex, the
  // condition variable and the flag as soon as it starts.
  std::thread thread_;
};

// Gives each test a scratch directory of its own, held for the test's lifetime by scratch_.
class TempDir : public ::testing::Test {
 protected:
  fs::path write_file(const std::string& name, const std::string& content, fs::perms perms) {
    fs::path path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Linux refuses to execute a file still open for writing, and the permissions come afterwards
    // so that even a read-only file can be filled first.
    std::ofstream(path) << content;
    fs::permissions(path, perms);
    return path;
  }

  testkit::ScratchDir scratch_{"process_test"};
  // Symbolic links are resolved so that the path equals what `pwd -P` prints in a child. It must
  // follow scratch_, from which it is initialized.
  fs::path dir_ = fs::canonical(scratch_.path());
};

TEST(Fd, ClosesOnResetAndDestructionButNotAfterRelease) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    Fd read_end(fds[0]);
    // Moving hands over ownership: the source becomes empty, so the two destructors at the end of
    // the block close the descriptor once.
    Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
    Fd write_end(fds[1]);
    EXPECT_EQ(write_end.release(), fds[1]);
    EXPECT_FALSE(write_end);
  }
  // F_GETFD fails on a number that isn't open, which shows the closing from outside the class.
  // Nothing opens a descriptor in between, so the number can't have been reused.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "destruction closes";
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1) << "release keeps it open";
  // Takes back the descriptor that release() left open, so the test doesn't leak it.
  Fd owner(fds[1]);
  owner.reset();
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1) << "reset closes";
}

TEST(ExitStatus, CodeSignalAndDescriptionFromWaitStatus) {
  // One raw wait status and what must be read from it. An exit code sits in the second byte, so 3
  // << 8 (768) is code 3. A signal sits in the low seven bits, so SIGSEGV | 0x80 (139) is still
  // signal 11.
  struct Case {
    int raw;
    int code;
    std::optional<int> signal;
    const char* describe;
  };
  const Case cases[] = {
      {0, 0, std::nullopt, "exit status: 0"},
      {3 << 8, 3, std::nullopt, "exit status: 3"},
      {255 << 8, 255, std::nullopt, "exit status: 255"},
      {SIGKILL, -1, SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, -1, SIGSEGV, "signal: 11 (SIGSEGV)"},  // with the core-dump bit
  };
  for (const Case& c : cases) {
    ExitStatus status = ExitStatus::from_wait_status(c.raw);
    EXPECT_EQ(status.code(), c.code) << c.describe;
    EXPECT_EQ(status.signal(), c.signal) << c.describe;
    // A signal gives code -1, so comparing the code with 0 covers both ways of ending: a killed
    // child must not count as a success.
    EXPECT_EQ(status.success(), c.code == 0) << c.describe;
    EXPECT_EQ(status.describe(), c.describe);
    EXPECT_EQ(status.raw(), c.raw);
  }
}

TEST(ExitStatus, OfRealChildrenEndingByExitOrSignal) {
  struct Case {
    const char* script;
    int code;
    std::optional<int> signal;
    const char* describe;
  };
  // `$$` is the shell's own pid, so the last two scripts end the very process being waited for. A
  // shell that merely saw another process die would report an exit code instead.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", -1, SIGTERM, "signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    Output out = shell(c.script).output();
    EXPECT_EQ(out.status.code(), c.code) << c.script;
    EXPECT_EQ(out.status.signal(), c.signal) << c.script;
    EXPECT_EQ(out.status.describe(), c.describe) << c.script;
  }
}

TEST(Output, CapturesSeveralMegabytesOnBothStreamsAtOnce) {
  // Both streams are written at the same time: reading one after the other would deadlock
  // once the other pipe fills.
  constexpr int n = 700000;
  // The first seq runs in the background and the second one too, so both pipes fill together.
  // `wait` keeps the shell alive until both are done, and the shell's status is then the one
  // checked.
  const std::string script = "seq 1 " + std::to_string(n) + " & seq " + std::to_string(n) + " -1 1 >&2 & wait";
  const std::string expected_out = numbers(1, n), expected_err = numbers(n, 1);
  // Guards the test itself: 700000 lines come to 4788895 bytes, above the 4194304 demanded here. A
  // smaller n could fit into the pipe buffers and prove nothing.
  ASSERT_GT(expected_out.size(), 4u << 20);

  std::vector<std::pair<const char*, Output>> runs;
  runs.emplace_back("output()", shell(script).output());
  runs.emplace_back("wait_with_output()",
                    shell(script).stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped).spawn().wait_with_output());
  // The sizes are compared first and the contents only as true or false, so a failure prints two
  // numbers and not megabytes of text.
  for (auto& [how, out] : runs) {
    EXPECT_TRUE(out.status.success()) << how << ": " << out.status.describe();
    EXPECT_EQ(out.stdout_bytes.size(), expected_out.size()) << how;
    EXPECT_EQ(out.stderr_bytes.size(), expected_err.size()) << how;
    EXPECT_TRUE(out.stdout_bytes == expected_out) << how;
    EXPECT_TRUE(out.stderr_bytes == expected_err) << how;
  }
}

TEST(Output, CatReturnsTheInputByteForByte) {
  // The second string is given its length of 10 because a plain literal would stop at its first
  // NUL. The inputs cover a lone NUL, mixed line endings and a byte that isn't valid UTF-8.
  const std::string inputs[] = {
      std::string(1, '\0'), std::string("a\0b\n\0\0c\r\n\xff", 10),
      random_bytes(6 << 20, 7),  // every byte value, far more than a pipe holds
  };
  for (const std::string& input : inputs) {
    // cat echoes while it reads, so input and output have to move together. With 6 MiB, writing
    // everything first would block once cat's own output pipe was full.
    Output out = Command("cat").input(input).output();
    EXPECT_TRUE(out.status.success()) << out.status.describe();
    EXPECT_EQ(out.stdout_bytes.size(), input.size());
    EXPECT_TRUE(out.stdout_bytes == input) << "input of " << input.size() << " bytes";
    EXPECT_EQ(out.stderr_bytes, "");
  }
}

TEST(Output, WithoutInputTheChildGetsEndOfInputAtOnce) {
  auto start = std::chrono::steady_clock::now();
  Output out = Command("cat").output();
  EXPECT_TRUE(out.status.success()) << out.status.describe();
  EXPECT_EQ(out.stdout_bytes, "");
  // The limit is wide enough for a slow machine, yet it would show a child that waited for input
  // before it ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Output, ChildClosingItsInputEarlyLeavesUsRunning) {
  // Meaningful only while a SIGPIPE would end this process.
  struct sigaction current {};
  // A null new action only queries the present one. Were SIGPIPE ignored or handled already, the
  // runs below would pass whatever the library did.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  const std::string input = random_bytes(8 << 20, 11);
  struct Case {
    Command command;
    std::string expected_out;
  };
  // Three ways to stop reading: at once, after ten bytes, and by closing stdin while living on. In
  // the last case the sleep keeps the child alive after the close, so the broken pipe is met
  // before the child has ended.
  Case cases[] = {
      {Command("true"), ""},
      {Command("head").args({"-c", "10"}), input.substr(0, 10)},
      {shell("exec 0<&-; sleep 0.1; echo closed"), "closed\n"},
  };
  for (Case& c : cases) {
    Output out = c.command.input(input).output();
    EXPECT_TRUE(out.status.success()) << c.command.program() << ": " << out.status.describe();
    EXPECT_TRUE(out.stdout_bytes == c.expected_out) << c.command.program();
  }
  // Blocking SIGPIPE during a write isn't enough: the signal then stays pending and would strike
  // when unblocked. This checks that none is waiting.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
}

TEST(Output, ConcurrentRunsFromEightThreadsKeepTheirOwnPipes) {
  // Were a pipe end inherited by a child spawned on another thread, a cat here would wait
  // for end of input that a cat there holds back: the runs would hang or mix up.
  Watchdog watchdog(90s);
  // Counted before the workers start and again after they are joined, so no run in progress is
  // mistaken for a leak.
  const size_t fds_before = open_fd_count();
  constexpr int threads = 8, runs = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &failures] {
      for (int r = 0; r < runs; ++r) {
        const std::string tag = "thread " + std::to_string(t) + " run " + std::to_string(r);
        // The seed is distinct for each run, as r stays below 1000: thread 3, run 7 gets 3007.
        // Bytes that stray into another run's pipe therefore show up as a mismatch, and 200000
        // bytes are enough to need several rounds of reading and writing.
        const std::string input = tag + "\n" + random_bytes(200000, static_cast<unsigned>(t * 1000 + r));
        // The tag travels as an argument and comes back on stderr, while the input comes back on
        // stdout. One run thus checks three separate routes for mix-ups.
        Output out = shell("cat; printf '%s' \"$1\" >&2").arg(tag).input(input).output();
        if (!out.status.success() || out.stdout_bytes != input || out.stderr_bytes != tag) {
          ++failures;
          ADD_FAILURE() << tag << ": " << out.status.describe() << ", stdout " << out.stdout_bytes.size()
                        << " bytes, stderr \"" << out.stderr_bytes << "\"";
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(open_fd_count(), fds_before) << "descriptors leaked";
}

TEST(Command, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "two words",        "\"double\"", "'single'",       "",  "line\nbreak", "$HOME `id` * ?", "back\\slash \\n",
      " lead and trail ", "tab\there",  "\xc3\xbc utf-8", "-", "--",
  };
  std::string expected;
  // printf repeats its format for each remaining argument, so the brackets show where every
  // argument begins and ends. An empty argument appears as "[]" and can't vanish unnoticed.
  for (const std::string& a : args) expected += "[" + a + "]";
  // printf from PATH, not a shell: nothing between us and the child's argv.
  Output out = Command("printf").arg("[%s]").args(args).output();
  EXPECT_TRUE(out.status.success()) << out.status.describe() << " " << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes, expected);

  // argv[0] is the program as given, not the path found for it.
  Output cmdline = Command("cat").arg("/proc/self/cmdline").output();
  // The length is given because of the NULs inside: "cat" with its NUL is 4 bytes, and
  // "/proc/self/cmdline" with its NUL is 19, which makes 23.
  EXPECT_EQ(cmdline.stdout_bytes, std::string("cat\0/proc/self/cmdline\0", 23));
}

// Arguments and environment entries are C strings, so a NUL would cut them short, and an "=" in a
// name would move the boundary: name "A=B" with value "c" would be read as A set to "B=c". The
// setters accept such values here and the error comes from output().
TEST(Command, RejectsWhatCannotReachTheChild) {
  std::vector<Command> commands;
  commands.push_back(Command("printf").arg(std::string("a\0b", 3)));
  commands.push_back(Command("env").env("A=B", "c"));
  commands.push_back(Command("env").env("", "c"));
  commands.push_back(Command("env").env("A", std::string("x\0y", 3)));
  for (const Command& c : commands) {
    try {
      c.output();
      ADD_FAILURE() << "no SpawnError";
    } catch (const SpawnError& e) {
      // The programs exist, so an error about a missing program would mean that the check came too
      // late.
      EXPECT_EQ(e.error_number(), EINVAL) << e.what();
    }
  }
}

TEST(Environment, ChangesApplyInOrderOnAnEmptyEnvironment) {
  // The list evolves as A=1, B=x y, C= and then A=2 in the same place. B goes and returns at the
  // end, and removing an absent name changes nothing. The program is named by its full path
  // because the cleared environment holds no PATH.
  Command command = Command("/usr/bin/env")
                        .arg("-0")
                        .env_clear()
                        .env("A", "1")
                        .env("B", "x y")
                        .env("C", "")
                        .env("A", "2")  // replaced where it stands
                        .env_remove("B")
                        .env("B", "again")  // set after removal: appended
                        .env_remove("ABSENT")
                        .env("D", "multi\nline=with=equals");
  const std::vector<std::string> expected = {"A=2", "C=", "B=again", "D=multi\nline=with=equals"};
  // The computed list is checked first and then what the child really received, so a failure shows
  // which of the two is off.
  EXPECT_EQ(command.environment(), expected);
  Output out = command.output();
  EXPECT_TRUE(out.status.success()) << out.status.describe();
  // `-0` ends the entries with NUL, which keeps the newline in D's value from looking like a new
  // entry.
  EXPECT_EQ(split_nul(out.stdout_bytes), expected);

  // env_clear drops the changes made before it too.
  EXPECT_EQ(Command("env").env("X", "1").env_clear().env("Y", "2").environment(), std::vector<std::string>{"Y=2"});
}

TEST(Environment, InheritedEntriesKeepTheirOrder) {
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
  // With fewer entries there would be nothing behind the two that are changed, and so no order to
  // verify.
  if (inherited.size() < 3) GTEST_SKIP() << "needs an inherited environment of 3 entries";
  auto key = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  const std::string first = key(inherited[0]), second = key(inherited[1]);

  // Builds the expected list by hand: the first entry keeps its place with a new value, the second
  // disappears and those after it move up, and the new name goes to the end.
  std::vector<std::string> expected = inherited;
  expected[0] = first + "=replaced";
  expected.erase(expected.begin() + 1);
  expected.push_back("PROCESS_TEST_ADDED=yes");

  // The full path keeps the run independent of the two inherited names touched here, one of which
  // could be PATH.
  Command command =
      Command("/usr/bin/env").arg("-0").env(first, "replaced").env_remove(second).env("PROCESS_TEST_ADDED", "yes");
  EXPECT_EQ(command.environment(), expected);
  EXPECT_EQ(split_nul(command.output().stdout_bytes), expected);
}

TEST(Spawn, ChildStartsWithDefaultSignalsWhateverTheParentBlocksOrIgnores) {
  struct sigaction ignore {
  }, previous{};
  // An ignored signal stays ignored across exec, and so does the signal mask. Without a reset, the
  // child would start deaf to SIGPIPE, SIGUSR1 and SIGTERM.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // grep reads its own status file, so it reports what an ordinary program finds when it starts.
  // The result is stored and checked only after the parent's settings are back, as a failed ASSERT
  // returns at once.
  Output out = Command("grep").args({"-E", "^Sig(Blk|Ign):", "/proc/self/status"}).output();

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Masks of signals 1..64 in hex; glibc's posix_spawn itself leaves its two internal
  // signals (32 and 33) ignored, which the program's libc sets up again.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.stdout_bytes.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << out.stdout_bytes;
  EXPECT_EQ(blocked, 0u);
  // Signal n is bit n - 1, so the mask keeps signals 1 to 31. SIGPIPE, number 13, would show as
  // 0x1000.
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << std::hex << ignored;
}

TEST(Spawn, WorksWhileTheParentHasItsStandardFdsClosed) {
  // The pipes then take fds 0..2 in the parent; the child must still get each end in place.
  int saved[3];
  // Copies made at 10 or above stay clear of the numbers to be closed, and close-on-exec keeps
  // them out of the children.
  for (int fd = 0; fd < 3; ++fd) ASSERT_GE(saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10), 0);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  // Results are kept in optionals and nothing is asserted until the descriptors are restored: with
  // fd 1 and 2 closed, a failure message would be lost or end up in one of the pipes. For the same
  // reason any exception is swallowed and shows later as an empty optional.
  std::optional<Output> out, nulls;
  try {
    out = shell("cat; echo to-err >&2").input("to-out\n").output();
    nulls = shell("cat; echo out; echo err >&2")
                .stdin_mode(Stdio::Null)
                .stdout_mode(Stdio::Piped)
                .stderr_mode(Stdio::Null)
                .spawn()
                .wait_with_output();
  } catch (...) {
  }
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(out && nulls) << "threw";
  EXPECT_EQ(out->stdout_bytes, "to-out\n");
  EXPECT_EQ(out->stderr_bytes, "to-err\n");
  EXPECT_EQ(nulls->stdout_bytes, "out\n");
  EXPECT_EQ(nulls->stderr_bytes, "");
}

// Adds nothing to the fixture but a suite name of its own.
class SpawnErrors : public TempDir {};

TEST_F(SpawnErrors, MissingOrUnrunnableProgramsThrowWithTheSystemText) {
  const fs::path not_executable =
      write_file("not-executable", "#!/bin/sh\necho hi\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path no_format = write_file("no-format", "just text\n", fs::perms::owner_all);
  struct Case {
    std::string program;
    int error_number;
  };
  // Covers each stage at which a start can fail: a missing file, a missing directory, a failed
  // PATH search, an empty name, a directory, a file without the execute bit, and an executable
  // file in no known format. The last must surface as ENOEXEC and not be handed to a shell as a
  // script.
  const Case cases[] = {
      {(dir_ / "missing").string(), ENOENT},
      {(dir_ / "missing-dir" / "program").string(), ENOENT},
      {"process-test-no-such-program", ENOENT},  // looked up in PATH
      {"", ENOENT},
      {dir_.string(), EACCES},
      {not_executable.string(), EACCES},
      {no_format.string(), ENOEXEC},
  };
  const size_t fds_before = open_fd_count();
  for (const Case& c : cases) {
    // Each program is tried through spawn() with pipes and through output(), since both must raise
    // the same error and give back the descriptors they had opened.
    for (bool collected : {false, true}) {
      Command command(c.program);
      try {
        if (collected) {
          command.output();
        } else {
          command.stdin_mode(Stdio::Piped).stdout_mode(Stdio::Piped).spawn();
        }
        ADD_FAILURE() << "\"" << c.program << "\" started";
      } catch (const SpawnError& e) {
        const std::string what = e.what();
        // The message must carry the system's text, the number and the program, so that it is
        // enough by itself in a log. For ENOENT the number part reads "(os error 2)".
        EXPECT_EQ(e.error_number(), c.error_number) << what;
        EXPECT_NE(what.find(std::strerror(c.error_number)), std::string::npos) << what;
        EXPECT_NE(what.find("(os error " + std::to_string(c.error_number) + ")"), std::string::npos) << what;
        EXPECT_NE(what.find(c.program), std::string::npos) << what;
      }
    }
  }
  EXPECT_EQ(open_fd_count(), fds_before) << "pipes of failed spawns leaked";
}

TEST_F(SpawnErrors, PathLookupUsesTheChildsPath) {
  write_file("process-test-tool", "#!/bin/sh\necho tool ran\n", fs::perms::owner_all);
  // The tool lies in a directory that our own PATH lacks, so finding it proves that the PATH set
  // for the child is searched. The first entry doesn't exist and must be passed over without
  // ending the search.
  Output out = Command("process-test-tool").env("PATH", "/nonexistent:" + dir_.string()).output();
  EXPECT_TRUE(out.status.success()) << out.status.describe();
  EXPECT_EQ(out.stdout_bytes, "tool ran\n");

  try {
    // The opposite case: sh could be found through our PATH, but the child's holds only the
    // scratch directory, so the lookup must fail.
    Command("sh").env("PATH", dir_.string()).output();
    ADD_FAILURE() << "sh found outside PATH";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.error_number(), ENOENT) << e.what();
  }
}

class WorkingDirectory : public TempDir {};

TEST_F(WorkingDirectory, ChildRunsThereAndRelativeProgramsAreFoundFromHere) {
  Output out = Command("pwd").arg("-P").current_dir(dir_.string()).output();
  EXPECT_EQ(out.stdout_bytes, dir_.string() + "\n");

  const fs::path script = write_file("where.sh", "#!/bin/sh\npwd -P\n", fs::perms::owner_all);
  // The path is relative to our directory although the child starts in "/". The script prints its
  // working directory, so one run shows both that it was found and where it ran.
  std::string relative = fs::relative(script, fs::current_path()).string();
  // A name without a slash would be looked up in PATH and not taken as a path.
  if (relative.find('/') == std::string::npos) relative = "./" + relative;
  Output ran = Command(relative).current_dir("/").output();
  EXPECT_TRUE(ran.status.success()) << relative << ": " << ran.status.describe();
  EXPECT_EQ(ran.stdout_bytes, "/\n");

  try {
    // `pwd` itself exists, so ENOENT here comes from the directory. The failed change must be
    // reported as an error of the start.
    Command("pwd").current_dir((dir_ / "missing").string()).output();
    ADD_FAILURE() << "started in a missing directory";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.error_number(), ENOENT) << e.what();
  }
}

TEST(Child, TryWaitIsEmptyWhileRunningThenKeepsTheStatus) {
  Child child = shell("cat >/dev/null; exit 5").stdin_mode(Stdio::Piped).spawn();
  // cat can't end while the Child holds the write end of its input, so this check doesn't depend
  // on timing.
  EXPECT_EQ(child.try_wait(), std::nullopt) << "still reading its input";
  // Taking stdin moves the pipe end out of the Child. Resetting the optional destroys that Fd,
  // closes the last write end and lets cat finish.
  std::optional<Fd> in = child.take_stdin();
  ASSERT_TRUE(in && *in);
  in.reset();  // end of input: the child ends

  std::optional<ExitStatus> status;
  // Polls each millisecond for at most 20 seconds, so a child that never ends fails the test and
  // doesn't hang it.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !status && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1ms))
    status = child.try_wait();
  ASSERT_TRUE(status) << "never ended";
  EXPECT_EQ(status->code(), 5);
  // The system hands out a wait status once, so later calls must answer from the stored one. Code
  // 5 has to come back from try_wait() and wait() alike.
  EXPECT_EQ(child.try_wait()->code(), 5);
  EXPECT_EQ(child.wait().code(), 5);
  child.kill();  // reaped: nothing to signal
}

TEST(Child, KillEndsASleepingChild) {
  auto start = std::chrono::steady_clock::now();
  Child child = Command("sleep").arg("60").spawn();
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.kill();
  ExitStatus status = child.wait();
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_EQ(status.code(), -1);
  // Well under the 60 seconds of the sleep, so the child must have been ended by the kill and not
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The child is reaped by now and its pid may belong to another process, so this call must do
  // nothing and leave the stored status as it was.
  child.kill();
  EXPECT_EQ(child.wait().signal(), SIGKILL);
}

TEST(Child, OnSpawnLetsAnotherThreadKillACollectedRun) {
  // The way a runner cancels a collected run that would never end by itself.
  std::mutex mu;
  std::condition_variable started;
  std::optional<Killer> handle;
  std::thread killer([&] {
    // `handle` is shared with the callback under `mu`. The predicate makes the order irrelevant:
    // if the callback came first, the wait returns at once.
    std::unique_lock lock(mu);
    started.wait(lock, [&] { return handle.has_value(); });
    EXPECT_TRUE(handle->kill());
  });
  // output() blocks until the sleep ends, so on_spawn is the one moment at which the caller can
  // get hold of the child. The Killer taken there is used on the other thread while this one is
  // still collecting.
  Output out = Command("sleep")
                   .arg("60")
                   .on_spawn([&](const Child& child) {
                     std::lock_guard lock(mu);
                     handle = child.killer();
                     started.notify_all();
                   })
                   .output();
  // After the join no other thread touches `handle`, so it can be used below without the lock.
  killer.join();
  EXPECT_EQ(out.status.signal(), SIGKILL);
  // Reaped by output(): the pid is no longer ours to signal.
  EXPECT_FALSE(handle->kill());
  EXPECT_FALSE(handle->kill_group());
  EXPECT_FALSE(Killer().kill()) << "a default Killer has no child";
}

TEST(Child, WaitWithOutputClosesStdinAndReadsBothStreams) {
  // Nobody writes to stdin or closes it here. cat ends only if wait_with_output() closes our write
  // end before it starts to wait.
  Output out = shell("cat; echo to-err >&2")
                   .stdin_mode(Stdio::Piped)
                   .stdout_mode(Stdio::Piped)
                   .stderr_mode(Stdio::Piped)
                   .spawn()
                   .wait_with_output();
  EXPECT_TRUE(out.status.success()) << out.status.describe();
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(out.stderr_bytes, "to-err\n");

  // Null streams: end of input at once, output discarded.
  Output nulls = shell("cat; echo out; echo err >&2")
                     .stdin_mode(Stdio::Null)
                     .stdout_mode(Stdio::Piped)
                     .stderr_mode(Stdio::Null)
                     .spawn()
                     .wait_with_output();
  EXPECT_TRUE(nulls.status.success()) << nulls.status.describe();
  EXPECT_EQ(nulls.stdout_bytes, "out\n");
  EXPECT_EQ(nulls.stderr_bytes, "");
}

TEST(Child, DestructionClosesPipesButNeitherKillsNorReaps) {
  // The child ends only once its input is closed, and then with its own status.
  pid_t pid;
  {
    Child child = shell("cat >/dev/null; exit 7").stdin_mode(Stdio::Piped).spawn();
    pid = child.id();
  }
  int wait_status = 0;
  // waitpid() succeeds only for a child not yet reaped, so this shows that the destructor left it
  // alone. Exit code 7 in place of a signal shows that it wasn't killed, and that the closed pipe
  // let cat reach its end of input.
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid) << std::strerror(errno);
  EXPECT_EQ(ExitStatus::from_wait_status(wait_status).describe(), "exit status: 7");
}

TEST(Child, MovedFromChildHasNoProcess) {
  Child child = Command("true").spawn();
  const pid_t pid = child.id();
  Child moved = std::move(child);
  EXPECT_EQ(child.id(), -1);
  EXPECT_EQ(moved.id(), pid);
  // A moved-from Child must throw and not pass its -1 on to waitpid(), where that value means any
  // child of this process.
  EXPECT_THROW(child.wait(), SpawnError);
  EXPECT_TRUE(moved.wait().success());
}

TEST(ReadAllConcurrently, ReadsEachFdToItsEnd) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  Fd a_read(a[0]), a_write(a[1]), b_read(b[0]), b_write(b[1]);
  const std::string big = random_bytes(1 << 20, 3);
  // Writes alternate between the pipes, each far beyond a pipe's capacity.
  std::thread writer([&] {
    // 1 MiB is 256 blocks of 4096 bytes, sent in turn to both pipes. A reader that drained the
    // first pipe to its end would leave the writer stuck on the second.
    for (size_t off = 0; off < big.size(); off += 4096) {
      for (int fd : {a_write.get(), b_write.get()}) {
        EXPECT_EQ(::write(fd, big.data() + off, 4096), 4096);
      }
    }
    // The reader sees end of file only when the write ends are closed, so without these two lines
    // read_all_concurrently() wouldn't return.
    a_write.reset();
    b_write.reset();
  });
  // The -1 stands for a stream that isn't there. It yields an empty string in its own place, so
  // results keep the positions of the descriptors passed in.
  std::vector<std::string> got = read_all_concurrently({a_read.get(), -1, b_read.get()});
  writer.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0] == big);
  EXPECT_EQ(got[1], "");
  EXPECT_TRUE(got[2] == big);

  const int closed = a_read.get();
  a_read.reset();
  // A closed descriptor must raise an error. An empty string would look just like a stream that
  // ended without data.
  EXPECT_THROW(read_all_concurrently({closed}), SpawnError);
}

// A pipe for the reading functions: its read end, and its write end until the test closes it.
struct TestPipe {
  TestPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // Sends the bytes in one call: a blocking write to a pipe returns once everything is in, so a
  // short count is a failure.
  void write(const std::string& bytes) const {
    EXPECT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Fd read_end, write_end;
};

TEST(ReadUntil, StopsAtTheMarkerAtTheEndOrAtTheDeadline) {
  // Taken once, so the deadlines of the table are fixed before the first case runs.
  const auto now = std::chrono::steady_clock::now();
  // `held` is what the caller already has and `written` is what waits in the pipe. Whatever the
  // outcome, `text` must end up holding both the old part and what was read: a timeout or an early
  // end doesn't discard "partial".
  struct Case {
    const char* name;
    std::string held;  // in the text before the call
    std::string written;
    bool closed;
    Deadline deadline;
    ReadEnd end;
    std::string text;
  } cases[] = {
      {"the marker held already: nothing is read", "a READY\n", "more", false, now + 30s, ReadEnd::Done, "a READY\n"},
      {"the marker across what was held and what came; the rest of the read kept", "x REA", "DY\nmore", false,
       now + 30s, ReadEnd::Done, "x READY\nmore"},
      {"the writers gone first", "", "partial", true, now + 30s, ReadEnd::EndOfFile, "partial"},
      {"the deadline first", "", "partial", false, now + 50ms, ReadEnd::TimedOut, "partial"},
      {"a passed deadline still takes what is there", "", "READY\n", false, now - 1s, ReadEnd::Done, "READY\n"},
      {"a passed deadline and nothing there", "held", "", false, now - 1s, ReadEnd::TimedOut, "held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipe pipe;
    // Written before the write end is closed: bytes in a pipe stay readable after the writer has
    // gone, and the end of file comes behind them.
    if (!c.written.empty()) pipe.write(c.written);
    if (c.closed) pipe.write_end.reset();
    std::string text = c.held;
    // In the second case "x REA" and "DY\nmore" meet in the middle of the marker, so the search
    // has to cover the seam between old and new text. In the first case the marker is already
    // held, and "more" must stay in the pipe.
    EXPECT_EQ(read_until(pipe.read_end.get(), text, "READY\n", c.deadline), c.end);
    EXPECT_EQ(text, c.text);
  }
}

TEST(ReadUntil, WaitsForWhatAWriterSendsInParts) {
  TestPipe pipe;
  std::thread writer([&pipe] {
    // The marker is cut in three, with pauses that make it likely that each part arrives in a read
    // of its own.
    for (const char* part : {"starting\nRE", "AD", "Y\nafter"}) {
      pipe.write(part);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string text;
  EXPECT_EQ(read_until(pipe.read_end.get(), text, "READY\n", kNoDeadline), ReadEnd::Done);
  writer.join();
  // Only the start is compared, because the last part carries "after" behind the marker and one
  // read may bring in both.
  EXPECT_TRUE(text.starts_with("starting\nREADY\n")) << text;
  // Works whether "after" came with the earlier read or not: held text is searched before anything
  // more is read.
  EXPECT_EQ(read_until(pipe.read_end.get(), text, "after", std::chrono::steady_clock::now() + 30s), ReadEnd::Done);
  EXPECT_EQ(text, "starting\nREADY\nafter");
  pipe.write_end.reset();
  EXPECT_EQ(read_some(pipe.read_end.get(), text, kNoDeadline), ReadEnd::EndOfFile);
}

TEST(ReadUntil, ADescriptorThatIsNotOpenIsAnError) {
  TestPipe pipe;
  const int closed = pipe.read_end.get();
  pipe.read_end.reset();
  std::string text;
  // All three reading functions must report a bad descriptor. Treated as end of file or as a
  // timeout, it would hide the mistake from the caller.
  EXPECT_THROW(read_until(closed, text, "x", kNoDeadline), SpawnError);
  EXPECT_THROW(read_some(closed, text, std::chrono::steady_clock::now()), SpawnError);
  EXPECT_THROW(read_chunks(closed, [](std::string_view) {}), SpawnError);
}

TEST(ReadChunks, HandsOverEveryByteInChunksNoLargerThanAsked) {
  TestPipe pipe;
  const std::string big = random_bytes(1 << 20, 5);
  std::thread writer([&] {
    // Runs on its own thread because 1 MiB doesn't fit into the pipe: the writer depends on
    // read_chunks() draining it. Closing the write end is what lets that call return.
    for (size_t off = 0; off < big.size(); off += 4096) pipe.write(big.substr(off, 4096));
    pipe.write_end.reset();
  });
  std::string got;
  size_t largest = 0;
  read_chunks(
      pipe.read_end.get(),
      [&](std::string_view chunk) {
        // An empty chunk must not be delivered, as a callback could take it for the end of the
        // stream.
        EXPECT_FALSE(chunk.empty());
        largest = std::max(largest, chunk.size());
        got.append(chunk);
      },
      1000);
  writer.join();
  EXPECT_TRUE(got == big);
  // Equality and not just an upper bound: the 4096-byte writes offer more than 1000 bytes at a
  // time, so the full size must be reached as well.
  EXPECT_EQ(largest, 1000u);
  // A read of zero bytes returns 0, just as end of file does, so a chunk size of zero would look
  // like an empty stream. It is refused instead.
  EXPECT_THROW(read_chunks(
                   pipe.read_end.get(), [](std::string_view) {}, 0),
               std::invalid_argument);
}

// ---- streams to files and descriptors ----

using Streams = TempDir;

// Returns the file byte for byte. A missing file and an empty one both give "", because inserting
// nothing merely sets the fail bit of `text`.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Streams, FilesAreOpenedWithTheirFlagsAndMode) {
  const fs::path input = write_file("in.txt", "from a file\n", fs::perms::owner_read);
  const fs::path log = write_file("log.txt", "kept\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path fresh = dir_ / "fresh.txt";
  // One stream for each way of opening: an existing file to read, an existing file to extend, and
  // a new file that must not exist yet. Without O_APPEND, "kept" would be overwritten from the
  // start of the log.
  ExitStatus status = shell("cat; echo err >&2")
                          .stdin_mode(Stdio::file(input.string(), O_RDONLY))
                          .stdout_mode(Stdio::file(log.string(), O_WRONLY | O_APPEND))
                          .stderr_mode(Stdio::file(fresh.string(), O_WRONLY | O_CREAT | O_EXCL, 0640))
                          .spawn()
                          .wait();
  EXPECT_TRUE(status.success()) << status.describe();
  EXPECT_EQ(file_text(log), "kept\nfrom a file\n");
  EXPECT_EQ(file_text(fresh), "err\n");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0640) & ~fs::perms(::umask(::umask(0))));

  // Opened by the caller, so a relative path is the caller's even with current_dir().
  const fs::path here = fs::current_path();
  // The current directory belongs to the whole process, so it is put back as soon as the child has
  // ended and before the checks.
  fs::current_path(dir_);
  fs::create_directory(dir_ / "elsewhere");
  ExitStatus relative = shell("pwd")
                            .current_dir((dir_ / "elsewhere").string())
                            .stdout_mode(Stdio::file("relative.txt", O_WRONLY | O_CREAT | O_TRUNC))
                            .spawn()
                            .wait();
  fs::current_path(here);
  EXPECT_TRUE(relative.success());
  // The two directories differ on purpose: the file is found in dir_, where the caller stood,
  // while its content names "elsewhere", where the child ran.
  EXPECT_EQ(file_text(dir_ / "relative.txt"), (dir_ / "elsewhere").string() + "\n");
}

TEST_F(Streams, AFileThatCannotBeOpenedFailsTheSpawnWithItsPath) {
  const fs::path existing = write_file("exists.txt", "", fs::perms::owner_read | fs::perms::owner_write);
  struct Row {
    fs::path path;
    int flags;
    std::string reason;
  };
  for (const Row& row : std::vector<Row>{{dir_ / "missing" / "x", O_WRONLY | O_CREAT, "No such file or directory"},
                                         {existing, O_WRONLY | O_CREAT | O_EXCL, "File exists"}}) {
    SCOPED_TRACE(row.path);
    try {
      Command("true").stdout_mode(Stdio::file(row.path.string(), row.flags)).spawn().wait();
      ADD_FAILURE() << "spawned";
    } catch (const SpawnError& e) {
      // The whole message is compared: the program first, then the file that couldn't be opened,
      // then the reason. Without the path, a missing output directory would look like a missing
      // program.
      EXPECT_EQ(std::string(e.what()), "cannot run \"true\": open \"" + row.path.string() + "\": " + row.reason +
                                           " (os error " + std::to_string(e.error_number()) + ")");
    }
  }
  // An impossible descriptor is refused when the Stdio is made, before there is a command to run.
  EXPECT_THROW(Stdio::fd(-1), std::invalid_argument);
}

TEST_F(Streams, OneDescriptorServesTwoStreamsAndStaysTheCallers) {
  const fs::path log = dir_ / "both.txt";
  Fd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << std::strerror(errno);
  // Both streams share one open file and therefore one write position, so the lines follow each
  // other in the order written. Two separate openings would each start at 0 and overwrite one
  // another.
  ExitStatus status = shell("echo out; echo err >&2; echo out2")
                          .stdout_mode(Stdio::fd(fd.get()))
                          .stderr_mode(Stdio::fd(fd.get()))
                          .spawn()
                          .wait();
  EXPECT_TRUE(status.success()) << status.describe();
  // Writing after the child has ended shows that our descriptor is still open, and that it
  // continues behind the child's output.
  ASSERT_EQ(::write(fd.get(), "parent\n", 7), 7) << "the caller's fd was closed";
  fd.reset();
  EXPECT_EQ(file_text(log), "out\nerr\nout2\nparent\n");
}

TEST(StreamsOfFd, AStandardFdIsReadBeforeAnotherStreamReplacesIt) {
  // Our fd 0 becomes a pipe; the child's stdout is to be that fd, its stdin /dev/null. The
  // streams are set up in the order 0, 1, 2: without a copy of the borrowed 0 made first, the
  // child's stdout would be the /dev/null just placed on 0.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(write_end.get(), STDIN_FILENO), STDIN_FILENO);
  std::optional<Child> child;
  // The exception is caught here so that the real stdin is restored even if the spawn fails.
  try {
    child.emplace(shell("echo to-out").stdin_mode(Stdio::Null).stdout_mode(Stdio::fd(STDIN_FILENO)).spawn());
  } catch (const SpawnError& e) {
    ADD_FAILURE() << e.what();
  }
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  // With fd 0 restored and this end closed, the child has the last write ends. Any one left open
  // here would keep the read below from reaching end of file.
  write_end.reset();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(read_all_concurrently({read_end.get()})[0], "to-out\n");
}

// ---- process groups ----

// Whether `pid` is a process that has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state letter stands two characters after the ")" that closes the program name. The last
  // ")" is sought because the name may contain spaces and brackets itself: in "42 (a) b) S" it
  // leads to the S.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls because a grandchild isn't ours to wait for: waitpid() accepts only direct children. The
// final check catches an end during the last pause.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return !running(pid);
}

// The pid on the first line the child prints.
pid_t pid_printed(Child& child) {
  // The read end moves out of the Child and is closed on return, so this suits a child that prints
  // nothing afterwards.
  std::optional<Fd> out = child.take_stdout();
  std::string line;
  // Reads one byte at a time until the newline, so it returns while the child is still running.
  // Waiting for end of file would last as long as the sleep holds the pipe open.
  for (char c; line.find('\n') == std::string::npos && ::read(out->get(), &c, 1) == 1;) line += c;
  return std::stoi(line);
}

TEST(ProcessGroup, KillGroupReachesWhatTheChildStarted) {
  Watchdog watchdog(60s);
  // The shell prints the grandchild's pid and waits for it; killing the shell alone would
  // leave the sleep running.
  Child child = shell("sleep 100 & echo $!; wait").process_group(0).stdout_mode(Stdio::Piped).spawn();
  EXPECT_EQ(::getpgid(child.id()), child.id()) << "the child leads a group of its own";
  EXPECT_NE(::getpgid(child.id()), ::getpgrp());
  const pid_t grandchild = pid_printed(child);
  EXPECT_EQ(::getpgid(grandchild), child.id());

  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait().signal(), SIGTERM);
  // The grandchild never got a signal addressed to its own pid, so its end shows that the whole
  // group was reached.
  EXPECT_TRUE(ends_within(grandchild, 10s)) << "grandchild " << grandchild << " still runs";
  EXPECT_FALSE(child.killer().kill_group()) << "reaped: nothing to signal";
}

TEST(ProcessGroup, ANewSessionLeadsItsOwnGroupAndOutlivesOurs) {
  Watchdog watchdog(60s);
  Child child = shell("sleep 100 & echo $!; wait").new_session().stdout_mode(Stdio::Piped).spawn();
  // The leader of a new session has its own pid as session id and as group id. That is why
  // kill_group() works here without a call to process_group().
  EXPECT_EQ(::getsid(child.id()), child.id()) << "the child leads a session of its own";
  EXPECT_NE(::getsid(child.id()), ::getsid(0));
  EXPECT_EQ(::getpgid(child.id()), child.id());
  const pid_t grandchild = pid_printed(child);
  EXPECT_EQ(::getsid(grandchild), child.id());
  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait().signal(), SIGTERM);
  EXPECT_TRUE(ends_within(grandchild, 10s)) << "grandchild " << grandchild << " still runs";
}

TEST_F(Streams, CloseOtherFdsLeavesTheChildItsStandardStreamsAlone) {
  // A descriptor that would be inherited: not close-on-exec.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  // The script prints each of the five numbers that is open in the shell itself. If the pipe got 3
  // and 4, a child that inherits them prints "0 1 2 3 4 ".
  const std::string probe = "for fd in 0 1 2 " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
                            "; do if [ -e /proc/self/fd/$fd ]; then printf '%s ' $fd; fi; done";
  // Run first without the option, since the second result would mean nothing if the descriptors
  // weren't inherited in the first place.
  EXPECT_EQ(shell(probe).output().stdout_bytes, "0 1 2 " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) + " ")
      << "without it the child inherits them";
  Output closed = shell(probe).close_other_fds().stdin_mode(Stdio::Null).output();
  EXPECT_EQ(closed.stdout_bytes, "0 1 2 ") << closed.stderr_bytes;
  // The streams still reach their places, a file among them.
  const fs::path file = dir_ / "out";
  // The descriptor opened for the file lies above 2 as well, so closing the others must not happen
  // before it has been put in place as stdout.
  Child child =
      shell("echo to the file").close_other_fds().stdout_mode(Stdio::file(file, O_WRONLY | O_CREAT | O_TRUNC)).spawn();
  EXPECT_TRUE(child.wait().success());
  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_EQ(written.str(), "to the file\n");
}

TEST(ProcessGroup, GroupKillNeedsAGroupOfItsOwn) {
  // Without one, kill(-pid) would miss, or with the parent's group take the caller down too.
  Child child = Command("sleep").arg("60").spawn();
  // Without a setting the child shares our group, so a group signal would hit the test program
  // too. The refusal must come from the Child and from its Killer alike.
  EXPECT_EQ(::getpgid(child.id()), ::getpgrp());
  EXPECT_THROW(child.kill_group(), std::logic_error);
  EXPECT_THROW(child.killer().kill_group(), std::logic_error);
  child.kill();
  EXPECT_EQ(child.wait().signal(), SIGKILL);

  // Joining an existing group is not leading one.
  Child leader = Command("sleep").arg("60").process_group(0).spawn();
  // The leader hasn't been reaped, so its group exists for the second child to join. `member` may
  // not signal that group, since its id is the leader's pid and not its own.
  Child member = Command("sleep").arg("60").process_group(leader.id()).spawn();
  EXPECT_EQ(::getpgid(member.id()), leader.id());
  EXPECT_THROW(member.kill_group(), std::logic_error);
  leader.kill_group();
  // The member received no signal of its own, so SIGKILL here came through the leader's group.
  EXPECT_EQ(member.wait().signal(), SIGKILL);
  EXPECT_EQ(leader.wait().signal(), SIGKILL);
}

}  // namespace
}  // namespace process
