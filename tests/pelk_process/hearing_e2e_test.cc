// How an agent hears its messages, with the built pelk: a watch tells, read gives, a listener
// ends with the agent host that started it, and a perch belongs to one live session.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelk_process/pelk_testing.h"
#include "process/process.h"
#include "support/frames.h"
#include "testkit/eventually.h"
#include "testkit/read_file.h"

namespace pelk::testing {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;

// These tests start the built program as watch or poll and observe it from outside: through its
// output pipe, through the pid that the verbose listing names, and through its exit code. Messages
// are sent by separate short runs, and a watch only announces them, so a later read must still
// find them. Where the end of the agent host matters, a shell plays the host and starts the
// listener itself. A listener has to be seen as ready or listed before a test acts on it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything a child writes on `fd` from now until `needle` shows up or `limit` passes.
std::string text_until(int fd, const std::string& needle, std::chrono::milliseconds limit = 5s) {
  std::string got;
  // When the limit passes, the text so far is returned, possibly empty. There is no separate sign
  // of a timeout, so callers have to compare the text.
  process::read_until(fd, got, needle, std::chrono::steady_clock::now() + limit);
  return got;
}

// The listener the verbose listing names at `id` ("watcher=123"), if any.
std::optional<pid_t> listener_pid(const PelkHome& home, const std::string& id, const std::string& kind) {
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that lives until
  // the number has been read.
  const std::string listed = home.run({"list", "-v", "--all"}).stderr_bytes;
  // The colon and the blank enclose the id, so "lead" does not match a perch called "leader". A
  // dot does not match a line end, which keeps the search within the line of that perch.
  if (!std::regex_search(listed, m, std::regex(":" + id + " .*" + kind + "=(\\d+)"))) return std::nullopt;
  return std::stoi(m[1]);
}

// The watch runs through the whole test. It announces a burst, stays silent until the perch has
// been read, announces the next message and ends when the perch is stopped.
TEST(Hearing, AWatchTellsOnceAndReadGivesEveryMessageOnceInOrder) {
  PelkHome home;
  StartedPoller watch = start_listener(home.pelk({"watch", "lead", "--setup"}), "lead");
  process::Fd told = *watch.child.take_stdout();
  std::vector<std::string> bodies;
  for (int i = 0; i < 30; ++i) {
    bodies.push_back("message " + std::to_string(i) + " <&>\n");
    ASSERT_EQ(home.run({"send", "lead",
                        i % 3 == 0   ? "bob"
                        : i % 3 == 1 ? "carol"
                                     : "dave"},
                       bodies.back())
                  .status.code(),
              0);
  }
  const std::string first = text_until(told.get(), "pelk read lead\n");
  // The count is left open because the watch may speak before all 30 messages are in. Singular and
  // plural are both allowed for the same reason.
  EXPECT_TRUE(std::regex_match(first, std::regex("pelk: \\d+ messages? waits? at lead, from [a-z, ]+\\. Read (it|them) "
                                                 "with: pelk read lead\n")))
      << first;
  // Here the timeout is the expected outcome: half a second without another line.
  EXPECT_EQ(text_until(told.get(), "\n", 500ms), "") << "one line for the whole burst";
  EXPECT_TRUE(
      contains(home.run({"list", "-v"}).stderr_bytes, "ACTIVE:lead pending=30 deferred=0 listening=yes watcher="));

  process::Output read = home.run({"read", "lead"});
  ASSERT_EQ(read.status.code(), 0) << read.stderr_bytes;
  const ShownOutput shown = read_shown(read.stdout_bytes);
  EXPECT_EQ(shown.trouble, "");
  std::vector<std::string> got;
  for (const ShownMessage& message : shown.messages) {
    // The total of 30 stands with each message, so it can be checked before the last one is
    // reached.
    EXPECT_EQ(message.total, 30u);
    got.push_back(message.text);
  }
  // Compares order and bytes at once, including the characters <&> that an escaping output would
  // change.
  EXPECT_EQ(got, bodies);
  EXPECT_TRUE(read.stdout_bytes.ends_with("--- end: no more messages wait at lead ---\n")) << read.stdout_bytes;
  EXPECT_TRUE(contains(home.run({"list", "-v"}).stderr_bytes, "ACTIVE:lead pending=0")) << "marked read";

  ASSERT_EQ(home.run({"send", "lead", "erin"}, "after the read").status.code(), 0);
  EXPECT_EQ(text_until(told.get(), "\n"), "pelk: 1 message waits at lead, from erin. Read it with: pelk read lead\n");
  home.run({"stop", "lead"});
  EXPECT_EQ(text_until(told.get(), "\n"), "pelk: perch lead was stopped; the watch ends\n");
  EXPECT_EQ(watch.child.wait().code(), 0);
}

// The agent host is SIGKILLed: what it started lives on, re-parented. A listener that knew its
// host (CLAUDE_PID, an ancestor) ends within a second, and the host's next session listens at once.
TEST(Hearing, AListenerEndsWithItsHostAndTheNextOneStartsAtOnce) {
  for (const char* kind : {"watch", "poll"}) {
    SCOPED_TRACE(kind);
    PelkHome home;
    const std::string listener = std::string(kind) == "watch" ? "watcher" : "poller";
    // The host: a shell that starts the listener as the host starts a command, and waits.
    process::Command host_command("/bin/sh");
    // $$ is the pid of the shell and "$0" is the program, passed as the first argument after the
    // script. The closing "true" keeps the shell from replacing itself with the listener, as some
    // shells do for a last command, so host and listener stay two processes.
    host_command.args({"-c",
                       "export CLAUDE_PID=$$; \"$0\" " + std::string(kind) + " lead --setup > /dev/null 2>&1; true",
                       PELK_LOCATION});
    at_home(host_command, home.home());
    process::Child host = host_command.spawn();
    std::optional<pid_t> pid;
    // The lambda stores the pid it finds, so the assertion below checks the result of this wait.
    eventually([&] { return (pid = listener_pid(home, "lead", listener)).has_value(); }, 5s, 10ms);
    ASSERT_TRUE(pid) << home.run({"list", "-v", "--all"}).stderr_bytes;
    ASSERT_EQ(home.run({"send", "lead", "bob"}, "while the host ran\n").status.code(), 0);

    host.kill();
    host.wait();
    const auto killed = std::chrono::steady_clock::now();
    // The result is not looked at, as the elapsed time decides: a listener that stays uses up the
    // 5 s and fails the 1500 ms limit.
    eventually([&] { return !listener_pid(home, "lead", listener); }, 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    EXPECT_LT(took, 1500ms) << "the " << listener << " outlived its host";
    EXPECT_TRUE(contains(home.run({"doctor"}).stderr_bytes, "doctor: healthy")) << "nothing left behind";

    const auto again = std::chrono::steady_clock::now();
    StartedPoller next = start_listener(home.pelk({kind, "lead", "--setup"}), "lead", 3s);
    // A perch still held by the old listener would delay or refuse this start.
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
    next.child.kill();
    next.child.wait();
    // Only a watch leaves the message in the inbox. The poll had already handed it out, to
    // /dev/null.
    if (std::string(kind) == "watch") {
      EXPECT_TRUE(contains(home.run({"read", "lead"}).stdout_bytes, "while the host ran\n"))
          << "nothing was handed out";
    }
  }
}

// Under the agent host a watch that is well says nothing on standard error (the host takes that
// for trouble): READY goes to the perch's log. A second watch that the same host starts for the
// perch its first one serves (a compaction, an old habit beside the plugin's monitor) is no
// failure: one line on standard output, exit 0, and the first goes on.
TEST(Hearing, UnderTheHostAWatchIsQuietAndASecondOneOfTheSameHostStandsAside) {
  PelkHome home;
  const fs::path out = home.beside("out");
  fs::create_directories(out);
  process::Command host_command("/bin/sh");
  // The script works in steps set by its standard input. The first watch runs in the background,
  // "read go" holds the second back until the test has seen the first, and "read done" keeps the
  // host alive while the results are checked. "$1" is the directory for the outputs.
  host_command.args({"-c",
                     "export CLAUDE_PID=$$; \"$0\" watch lead --setup > \"$1/first.out\" 2> \"$1/first.err\" & "
                     "read go; \"$0\" watch lead --setup > \"$1/second.out\" 2> \"$1/second.err\"; "
                     "echo $? > \"$1/second.rc\"; read done",
                     PELK_LOCATION, out.string()});
  at_home(host_command, home.home());
  process::Child host = host_command.stdin_mode(process::Stdio::Piped).spawn();
  // Kept in a variable so that the pipe stays open: a closed one would end both reads at once and
  // with them the host.
  std::optional<process::Fd> input = host.take_stdin();
  std::optional<pid_t> first;
  eventually([&] { return (first = listener_pid(home, "lead", "watcher")).has_value(); }, 5s, 10ms);
  ASSERT_TRUE(first) << home.run({"list", "-v", "--all"}).stderr_bytes;
  ASSERT_EQ(::write(input->get(), "go\n", 3), 3);
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "second.rc"); }, 10s)) << "the second watch did not end";

  EXPECT_EQ(testkit::read_file(out / "second.rc"), "0\n");
  const std::string said = testkit::read_file(out / "second.out");
  EXPECT_TRUE(std::regex_match(said, std::regex("pelk: the watch of lead in this session \\(pid " +
                                                std::to_string(*first) + "\\) serves it already; this one ends\n")))
      << said;
  EXPECT_EQ(testkit::read_file(out / "second.err"), "");
  EXPECT_EQ(testkit::read_file(out / "first.err"), "") << "the first watch is well";
  EXPECT_TRUE(contains(testkit::read_file(home.pelkery() / "lead" / "watch.log"), "READY:lead"));
  // The same pid as before shows that the first watch went on and was not replaced by a new one.
  EXPECT_EQ(listener_pid(home, "lead", "watcher"), first) << "the first goes on";

  // Lets the last read return, so the shell ends by itself this time instead of being killed.
  ASSERT_EQ(::write(input->get(), "done\n", 5), 5);
  host.wait();
  EXPECT_TRUE(eventually([&] { return !listener_pid(home, "lead", "watcher"); }, 5s)) << "it ends with its host";
}

// Session A holds the perch with a running watch. Commands of session B are refused until B takes
// the perch over, and from then on only the cleanup of B stops it.
TEST(Hearing, APerchBelongsToOneLiveSession) {
  PelkHome home;
  StartedPoller a = start_listener(home.pelk({"watch", "alice", "--setup"}).env("PELK_SESSION_ID", "A"), "alice");
  const std::string owner =
      "perch 'alice' belongs to session A (pid " + std::to_string(a.child.id()) + "), which is live";
  struct Case {
    std::vector<std::string> args;
  } refused[] = {
      {{"setup", "alice"}}, {{"reboot", "alice"}}, {{"poll", "alice", "--setup"}}, {{"watch", "alice", "--setup"}}};
  for (const Case& c : refused) {
    process::Output out = home.pelk(c.args).env("PELK_SESSION_ID", "B").output();
    EXPECT_EQ(out.status.code(), 1) << c.args[0] << ": " << out.stderr_bytes;
    EXPECT_TRUE(contains(out.stderr_bytes, owner)) << out.stderr_bytes;
    // A refused watch says so on standard output as well, which the other commands are not checked
    // for.
    if (c.args[0] == "watch") {
      EXPECT_TRUE(contains(out.stdout_bytes, "pelk watch: " + owner))
          << "the Monitor shows its output: " << out.stdout_bytes;
    }
  }
  EXPECT_EQ(home.run({"read", "--help"}).status.code(), 0);
  EXPECT_EQ(home.pelk({"setup", "alice"}).output().status.code(), 0) << "a caller without a session is not refused";

  // Taken over for good: A's watch hands over, and A's end leaves the perch to B.
  StartedPoller b =
      start_listener(home.pelk({"watch", "alice", "--setup", "--takeover"}).env("PELK_SESSION_ID", "B"), "alice");
  EXPECT_EQ(a.child.wait().code(), 0);
  // The silence shows that cleaning up after A no longer finds a perch of its own, and the listing
  // below still has alice as active.
  EXPECT_EQ(home.run({"cleanup-session"}, R"({"session_id":"A"})").stderr_bytes, "");
  EXPECT_TRUE(contains(home.run({"list"}).stderr_bytes, "ACTIVE:alice"));
  EXPECT_EQ(home.run({"cleanup-session"}, R"({"session_id":"B"})").stderr_bytes, "STOPPED:alice\n");
  // The watch of B ends because its perch was stopped, and that counts as a normal end.
  EXPECT_EQ(b.child.wait().code(), 0);
}

TEST(Hearing, ReadActsForTheCallersPerchAndTellsWhatItCannotDo) {
  PelkHome home;
  ASSERT_EQ(home.pelk({"setup", "me"}).env("PELK_SESSION_ID", "s").output().status.code(), 0);
  ASSERT_EQ(home.run({"send", "me", "bob"}, "hi").status.code(), 0);
  // No perch is named; the session alone leads to "me", which was set up under the same session.
  process::Output own = home.pelk({"read"}).env("PELK_SESSION_ID", "s").output();
  EXPECT_EQ(own.status.code(), 0) << own.stderr_bytes;
  EXPECT_TRUE(contains(own.stdout_bytes, "| from: bob |")) << own.stdout_bytes;

  struct Case {
    std::vector<std::string> args;
    // 1 stands for a perch that cannot be found or determined, 2 for arguments that are not
    // acceptable.
    int exit;
    std::string err;
  } cases[] = {
      {{"read"}, 1, "Could not determine your perch"},
      {{"read", "nobody"}, 1, "NO_PERCH:nobody"},
      {{"read", "me", "--limit", "10"}, 2, "--limit: expected a number of bytes of at least 1024"},
      {{"read", "me", "--format", "xml"}, 2, "--format: expected text or jsonl"},
      {{"read", "../x"}, 2, "invalid perch id"},
      {{"watch", "nobody"}, 1, "NO_PERCH:nobody"},
  };
  for (const Case& c : cases) {
    // Run without a session of its own, so a bare "read" that worked above has nothing to find its
    // perch by.
    process::Output out = home.run(c.args);
    EXPECT_EQ(out.status.code(), c.exit) << c.args.back() << ": " << out.stderr_bytes;
    EXPECT_TRUE(contains(out.stderr_bytes, c.err)) << out.stderr_bytes;
  }
}

}  // namespace
}  // namespace pelk::testing
