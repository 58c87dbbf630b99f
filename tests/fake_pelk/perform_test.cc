// The built stand-in, run as native_pelk runs pelk, with one scenario per test.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "process/process.h"
#include "support/scratch_home.h"
#include "testkit/read_file.h"

namespace {

namespace fs = std::filesystem;

class FakePelk : public testing::Test {
 protected:
  // The stand-in with `scenario` and a home of its own; the state root is <home>/.qev.
  process::Command fake(const std::string& scenario, std::vector<std::string> args) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the child starts. Every call rewrites the same file, so commands that overlap must be given
    // the same scenario.
    std::ofstream(home_.beside("scenario.txt"), std::ios::binary) << scenario;
    process::Command c = home_.pelk(args);
    c.env("FAKE_PELK_SCENARIO", home_.beside("scenario.txt").string());
    return c;
  }
  fs::path home() const { return home_.home(); }

  pelk::testing::ScratchHome home_{"fake_pelk_test", FAKE_PELK};
};

TEST_F(FakePelk, WritesExactBytesOnBothStreamsAndExits) {
  // The doubled backslash leaves \xff for the scenario parser to decode. The 300,000 bytes of "e"
  // are more than a pipe holds by default on Linux, so the output arrives whole only if writer and
  // reader both keep going.
  process::Output out =
      fake("setup * => out \"a\\xffb\\n\"; err \"e\"*300000 \"END\"; exit 3\n", {"setup", "x"}).output();
  EXPECT_EQ(out.status.code(), 3);
  // Split in two because a hex escape in C++ takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(out.stdout_bytes,
            "a\xff"
            "b\n");
  // 300,000 times "e" and the three bytes of "END".
  ASSERT_EQ(out.stderr_bytes.size(), 300'003u);
  EXPECT_TRUE(out.stderr_bytes.ends_with("eEND"));
}

TEST_F(FakePelk, EndsBySignal) {
  process::Output out = fake("* => err \"dying\"; kill TERM\n", {"setup", "x"}).output();
  EXPECT_EQ(out.status.signal(), SIGTERM);
  // A process ended by a signal has no exit code, which ExitStatus reports as -1.
  EXPECT_EQ(out.status.code(), -1);
  EXPECT_EQ(out.stderr_bytes, "dying");
}

TEST_F(FakePelk, CreatesAndRemovesFilesBelowTheStateRootAndHome) {
  // A directory with something in it, so that `rm` has to remove a whole tree. The other `rm`
  // names a path that is not there and must not fail.
  fs::create_directories(home() / ".qev/pelkery/gone/inbox");
  process::Output out = fake(
                            "* => touch pelkery/a/ready; mkdir pelkery/a/nested/a-w1; write ~/.claude/x.json \"{}\"; "
                            "rm pelkery/gone; rm pelkery/never-there\n",
                            {"hook-subagent-start"})
                            .output();
  // No `exit` and no `real` in the rule, so the status is the 0 at the end of Performer::run.
  EXPECT_EQ(out.status.code(), 0) << out.stderr_bytes;
  EXPECT_TRUE(fs::is_regular_file(home() / ".qev/pelkery/a/ready"));
  EXPECT_EQ(fs::file_size(home() / ".qev/pelkery/a/ready"), 0u);
  EXPECT_TRUE(fs::is_directory(home() / ".qev/pelkery/a/nested/a-w1"));
  EXPECT_EQ(testkit::read_file(home() / ".claude/x.json"), "{}");
  EXPECT_FALSE(fs::exists(home() / ".qev/pelkery/gone"));
}

TEST_F(FakePelk, ConditionsPickTheRule) {
  fs::create_directories(home() / ".claude");
  std::ofstream(home() / ".claude/settings.json") << R"({"PELK":"C:\pelk"})";
  // Two levels of escaping: the C++ literal gives "\\" in the scenario, which stands for the
  // single backslash in settings.json. The first rule needs both its conditions, and pelkery is
  // not created in this test.
  std::string scenario =
      "* => if ~/.claude/settings.json lacks \"\\\\\"; if pelkery missing; err \"clean\"; exit 0\n"
      "* => if ~/.claude/settings.json has \"\\\\\"; err \"backslash\"; exit 9\n";
  process::Output out = fake(scenario, {"list"}).output();
  EXPECT_EQ(out.status.code(), 9);
  EXPECT_EQ(out.stderr_bytes, "backslash");
  // Now without a backslash, so the first rule matches and its `lacks` holds, where the first run
  // had to pass over it to the second.
  std::ofstream(home() / ".claude/settings.json") << R"({"PELK":"C:/pelk"})";
  out = fake(scenario, {"list"}).output();
  EXPECT_EQ(out.status.code(), 0);
  EXPECT_EQ(out.stderr_bytes, "clean");
}

// The order matters: `replace` works on the held stderr, which `move` then empties into stdout.
// The `exit 4` takes precedence over the status of the real pelk.
TEST_F(FakePelk, RealPelkOutputCanBeAlteredBeforeItIsWritten) {
  process::Output out =
      fake("stop --all => real; replace err \"STOPPED:all\" \"stopped:ALL\"; move err out; exit 4\n", {"stop", "--all"})
          .output();
  EXPECT_EQ(out.status.code(), 4);
  EXPECT_NE(out.stdout_bytes.find("stopped:ALL"), std::string::npos) << out.stdout_bytes;
  EXPECT_EQ(out.stdout_bytes.find("STOPPED:all"), std::string::npos);
  EXPECT_EQ(out.stderr_bytes, "");
}

// The first command ends with the status kept from `real`, although `rm` comes after it. The
// second matches no rule and is executed as the real pelk.
TEST_F(FakePelk, RealKeepsItsStatusAndUnmatchedCommandsAreTheRealPelk) {
  std::string scenario = "setup * => real; rm pelkery/testid/ready\n";
  process::Output setup = fake(scenario, {"setup", "testid"}).output();
  EXPECT_EQ(setup.status.code(), 0) << setup.stderr_bytes;
  EXPECT_NE(setup.stderr_bytes.find("READY:testid"), std::string::npos) << setup.stderr_bytes;
  EXPECT_TRUE(fs::exists(home() / ".qev/pelkery/testid"));
  // `real` waits for the real pelk to finish, so `rm` acts on the state that its setup left
  // behind.
  EXPECT_FALSE(fs::exists(home() / ".qev/pelkery/testid/ready"));

  process::Output stop = fake(scenario, {"stop", "--all"}).output();
  EXPECT_EQ(stop.status.code(), 0);
  EXPECT_NE(stop.stderr_bytes.find("STOPPED:all"), std::string::npos) << stop.stderr_bytes;
}

TEST_F(FakePelk, RealAndExecCanTakeOtherArguments) {
  // The arguments in the rule replace the whole command line, so the real pelk is not given the
  // id. One rule holds its output, the other becomes the real pelk.
  std::string scenario = "stop nosuchid => real \"stop\" \"--all\"\nstop other => exec \"stop\" \"--all\"\n";
  for (const char* id : {"nosuchid", "other"}) {
    process::Output out = fake(scenario, {"stop", id}).output();
    EXPECT_EQ(out.status.code(), 0) << id;
    EXPECT_NE(out.stderr_bytes.find("STOPPED:all"), std::string::npos) << id << ": " << out.stderr_bytes;
  }
}

TEST_F(FakePelk, AwaitsAPathThatAnotherCommandCreates) {
  std::string scenario = "poll * => await woke; out \"woken\"\nsend * => touch woke\n";
  process::Child poll = fake(scenario, {"poll", "parent"}).stdout_mode(process::Stdio::Piped).spawn();
  // Time for the poll to start and reach its `await`, so that finding it still running means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(poll.try_wait(), std::nullopt);
  // Creates `woke` below the state root that both commands share, which ends the wait of the poll.
  EXPECT_EQ(fake(scenario, {"send", "parent"}).output().status.code(), 0);
  process::Output out = poll.wait_with_output();
  EXPECT_EQ(out.status.code(), 0);
  EXPECT_EQ(out.stdout_bytes, "woken");
}

// The word on stderr is written only after read-stdin has met the end of the input. The bytes read
// are not passed on, as no `real` follows.
TEST_F(FakePelk, ReadsItsInputToTheEndBeforeGoingOn) {
  process::Output out = fake("* => read-stdin; err \"read\"\n", {"deliver", "a", "b"}).input("body\n").output();
  EXPECT_EQ(out.status.code(), 0);
  EXPECT_EQ(out.stderr_bytes, "read");
}

TEST_F(FakePelk, HangsUntilKilledAndShowsOutputWrittenBefore) {
  process::Child child = fake("poll * => sleep 50; out \"early\\n\"; hang\n", {"poll", "parent"})
                             .stdout_mode(process::Stdio::Piped)
                             .stderr_mode(process::Stdio::Piped)
                             .spawn();
  // Well beyond the `sleep 50`, so the output should be written and the `hang` reached before the
  // kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.kill();
  process::Output out = child.wait_with_output();
  EXPECT_EQ(out.status.signal(), SIGKILL);
  // SIGKILL leaves no chance to flush, so these bytes arrive only because `out` writes them at
  // once.
  EXPECT_EQ(out.stdout_bytes, "early\n");
}

TEST_F(FakePelk, ABrokenScenarioIsLoud) {
  process::Output out = fake("# fine\nsetup * => exit x\n", {"setup", "x"}).output();
  EXPECT_EQ(out.status.code(), 125);
  EXPECT_NE(out.stderr_bytes.find("fake_pelk: scenario "), std::string::npos) << out.stderr_bytes;
  EXPECT_NE(out.stderr_bytes.find(": line 2: exit's argument must be a number"), std::string::npos) << out.stderr_bytes;

  // This scenario parses and its rule matches. The fault comes to light only when `touch` resolves
  // its path, so it is perform that reports it, not the parser.
  out = fake("* => touch pelkery/x\n", {"setup", "x"}).env_remove("QEV_HOME").output();
  EXPECT_EQ(out.status.code(), 125);
  EXPECT_NE(out.stderr_bytes.find("QEV_HOME is not set"), std::string::npos) << out.stderr_bytes;
}

}  // namespace
