#include "store/host_run.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "process/process.h"
#include "support/store/store_testing.h"
#include "testkit/eventually.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

TEST(HostMode, OnlyTheAttendedTerminalArmsPluginMonitors) {
  struct Case {
    std::optional<std::string> attended, entrypoint;
    HostMode mode;
  } cases[] = {
      {"1", "cli", HostMode::Terminal},
      {"0", "sdk-cli", HostMode::Headless},       // -p and stream-json
      {"0", "cli", HostMode::Headless},           // a -p run started from a session's shell inherits "cli"
      {"1", "sdk-ts", HostMode::Headless},        // an SDK's session
      {std::nullopt, "cli", HostMode::Headless},  // a host too old to say
      {std::nullopt, std::nullopt, HostMode::Headless},
  };
  for (const Case& c : cases) {
    Environment environment;
    environment.host_attended = c.attended;
    environment.host_entrypoint = c.entrypoint;
    EXPECT_EQ(host_mode(environment), c.mode) << c.attended.value_or("-") << " " << c.entrypoint.value_or("-");
  }
}

TEST(HostNote, SessionAndTurnEnds) {
  testing::TempStore temp;
  const StateRoot root = temp.store().root();
  EXPECT_EQ(read_host_note(root, 42).session_id, std::nullopt);
  note_host_session(root, 42, "s1");
  const std::int64_t before = boot_time_ns();
  note_turn_ended(root, 42);
  HostNote note = read_host_note(root, 42);
  EXPECT_EQ(note.session_id, "s1");
  ASSERT_TRUE(note.turn_ended.has_value());
  EXPECT_GE(*note.turn_ended, before);
  EXPECT_EQ(read_host_note(root, 43).session_id, std::nullopt) << "another host";

  note_host_session(root, 42, "s1");
  EXPECT_TRUE(read_host_note(root, 42).turn_ended.has_value()) << "the same session again (a compaction)";
  note_host_session(root, 42, "s2");
  EXPECT_EQ(read_host_note(root, 42).turn_ended, std::nullopt) << "a new session has ended no turn yet";

  forget_host_session(root, 42, "s1");
  EXPECT_EQ(read_host_note(root, 42).session_id, "s2") << "only the session it names forgets it";
  forget_host_session(root, 42, "s2");
  EXPECT_FALSE(path_exists(root.hosts() / "42.json"));

  write_file_atomic(root.hosts() / "44.json", R"({"session_id":"../x","turn_ended":"soon"})");
  note = read_host_note(root, 44);
  EXPECT_EQ(note.session_id, std::nullopt);
  EXPECT_EQ(note.turn_ended, std::nullopt);
}

TEST(HostNote, ThisProcessStartedBeforeNow) {
  const std::int64_t started = process_started_ns();
  EXPECT_GT(started, 0);
  EXPECT_LE(started, boot_time_ns());
}

// A stand-in for a host: a child whose command line says how it takes its input, and whose
// standard input is a pipe the test holds.
struct FakeHost {
  explicit FakeHost(const std::vector<std::string>& args)
      : child(process::Command("sh")
                  .args({"-c", "sleep 60; :", "sh"})
                  .args(args)
                  .stdin_mode(process::Stdio::Piped)
                  // Its sleep outlives it: it must not hold the test's output open.
                  .stdout_mode(process::Stdio::Null)
                  .stderr_mode(process::Stdio::Null)
                  .spawn()),
        input(child.take_stdin()) {
    // Until the child has become sh, its command line is still the test's.
    const std::string cmdline = "/proc/" + std::to_string(child.id()) + "/cmdline";
    EXPECT_TRUE(testkit::eventually([&] { return read_file(cmdline).value_or("").starts_with("sh"); }, 10s));
  }
  ~FakeHost() {
    child.kill();
    child.wait();
  }
  process::Child child;
  std::optional<process::Fd> input;
};

TEST(HostInput, APromptIsAllAPrintRunGets) {
  FakeHost host({"-p", "hello"});
  EXPECT_TRUE(HostInput(host.child.id()).finished());
}

TEST(HostInput, StreamJsonGoesOnUntilItsWriterClosesIt) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "--input-format", "stream-json"}, {"-p", "--input-format=stream-json"}}) {
    FakeHost host(args);
    HostInput input(host.child.id());
    EXPECT_FALSE(input.finished()) << args.back();
    ASSERT_GE(input.fd(), 0);
    host.input.reset();
    EXPECT_TRUE(testkit::eventually([&] { return input.finished(); }, 5s)) << args.back();
  }
}

}  // namespace
}  // namespace pelk
