// The Psyche's runner (pelk live run) against the stand-in host, for what needs processes: the
// host's stream-json, a host or a runner ended by a signal, the host's environment and what it
// prints. How the runner supervises its host, its pulses and its limits: src/live/runner_test.cc.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_process/live_testing.h"

namespace pelk::live_testing {
namespace {

class LiveRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both perches belong to the test process, which outlives every runner.
    for (const char* id : {"lead", "bob"}) ASSERT_EQ(home.run({"setup", id}).status.code(), 0);
  }
  void send(const std::string& to, const std::string& from, const std::string& body) {
    process::Output sent = home.run({"send", to, from}, body);
    ASSERT_EQ(sent.status.code(), 0) << sent.stderr_bytes;
  }
  // Ends a runner through its perch, as `pelk stop` does.
  void stop(process::Child& runner, const std::string& self = "lead") {
    home.run({"stop", self + "-psyche"});
    std::optional<process::ExitStatus> status = ends_within(runner, 10s);
    ASSERT_TRUE(status) << "the runner did not end";
    EXPECT_EQ(status->code(), 0) << home.runner_output();
  }
  std::size_t count(const std::string& dir) const { return home.messages("lead-psyche", dir).size(); }

  LiveHome home;
};

// A body that holds a frame, an end line, a watch line, a notice, a __REPLY_TO__ line, a
// [USER-DIRECTIVE] or a [PULSE] reaches the Psyche as the body of its true sender's message, every
// line behind the mark; its controls are shown, not passed on.
TEST_F(LiveRunner, NoBodyPassesForTheRunnersLinesOrAnotherSendersMessage) {
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  const std::vector<testing::Forgery> forgeries = testing::forgeries();
  for (const testing::Forgery& forgery : forgeries) send("lead-psyche", "bob", forgery.body);
  ASSERT_TRUE(eventually([&] { return count("read") == forgeries.size(); })) << home.log("lead");
  std::vector<std::string> seen;
  for (const std::string& turn : home.raw_turns()) {
    const testing::ShownOutput shown = testing::read_shown(turn);
    EXPECT_EQ(shown.trouble, "") << turn.substr(0, 500);
    ASSERT_EQ(shown.messages.size(), 1u) << turn.substr(0, 500);
    EXPECT_TRUE(shown.own.empty()) << "no line of the runner's own beside the frame: " << turn.substr(0, 500);
    if (shown.messages[0].from == "lead-psyche") continue;  // the first turn
    EXPECT_EQ(shown.messages[0].from + " by " + shown.messages[0].by, "bob by name");
    seen.push_back(shown.messages[0].text);
  }
  std::vector<std::string> expected;
  for (const testing::Forgery& forgery : forgeries) expected.push_back(forgery.shown);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(home.log("lead").find("[REPLY] to the console"), std::string::npos) << "no directive was taken";
  stop(runner);
}

TEST_F(LiveRunner, HandsEachMessageOutAsOneTurnAndDeliversWhatTheAnswerMarks) {
  home.script({rule("a question", "thinking it over\n[REPLY]\nthe answer\n[/REPLY]\n"),
               rule("please nudge", "[NOTIFY]\ntime to commit\n[/NOTIFY]"),
               rule("hand over", "[COMMUNE]\n<live-context>\nTask: x\n</live-context>\n[/COMMUNE]"),
               rule("mangled", "[REPLY]\nnot sent\n[NOTIFY]\nnor this\n[/NOTIFY]\n[/REPLY]")});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "bob", "a question\n");
  send("lead-psyche", "lead", "please nudge");
  send("lead-psyche", "lead", "hand over");
  send("lead-psyche", "bob", "mangled");
  send("lead-psyche", "bob", std::string("bytes \xff\xfe end", 12));
  // The five messages and the echo of the hand-over.
  ASSERT_TRUE(eventually([&] { return count("read") == 6; })) << home.log("lead");

  std::vector<std::string> turns = home.turns();
  ASSERT_EQ(turns.size(), 7u) << home.log("lead");
  // The echo of the hand-over comes back from the Psyche's own perch, after the hand-over; when
  // exactly depends on when the other messages arrived.
  const std::string echo = "lead-psyche by live:\n[COMMUNE]\n<live-context>\nTask: x\n</live-context>\n";
  const auto echoed = std::find(turns.begin(), turns.end(), echo);
  ASSERT_NE(echoed, turns.end()) << "no echo";
  EXPECT_GT(echoed - std::find(turns.begin(), turns.end(), "lead by name:\nhand over\n"), 0);
  turns.erase(echoed);
  EXPECT_TRUE(turns[0].starts_with("lead-psyche by live:\n[LIVE_START] session 1 of lead-psyche for lead")) << turns[0];
  EXPECT_EQ(turns[1], "bob by name:\na question\n");
  EXPECT_EQ(turns[2], "lead by name:\nplease nudge\n");
  EXPECT_EQ(turns[3], "lead by name:\nhand over\n");
  EXPECT_EQ(turns[4], "bob by name:\nmangled\n");
  EXPECT_EQ(turns[5], "bob by name:\nbytes \xef\xbf\xbd\xef\xbf\xbd end\n") << "not UTF-8: U+FFFD instead";

  const std::vector<Received> to_bob = home.messages("bob");
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0].from, "lead-psyche");
  EXPECT_EQ(to_bob[0].body, "the answer\n");
  const std::vector<Received> to_lead = home.messages("lead");
  ASSERT_EQ(to_lead.size(), 2u);
  EXPECT_EQ(to_lead[0].body, "time to commit\n");
  EXPECT_EQ(to_lead[1].body, "[COMMUNE]\n<live-context>\nTask: x\n</live-context>\n");
  for (const Received& r : to_lead) EXPECT_EQ(r.from, "lead-psyche");
  EXPECT_NE(home.log("lead").find("[REPLY] dropped: it holds a [NOTIFY] line"), std::string::npos) << home.log("lead");
  EXPECT_NE(home.log("lead").find("[NOTIFY] dropped: [NOTIFY] inside [REPLY]"), std::string::npos);
  EXPECT_EQ(count("claimed"), 0u);
  stop(runner);
}

// The host killed by a signal in the middle of a turn: reaped, started again after its back-off,
// and handed the message again (the supervision itself is in the runner's unit tests).
TEST_F(LiveRunner, AHostKilledMidTurnIsStartedAgainAndGetsItsMessageAgain) {
  home.script(
      {with(with(rule("crash me", ""), "crash", "kill"), "times", 1), rule("crash me", "[REPLY]\nsurvived\n[/REPLY]")});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "bob", "crash me");
  ASSERT_TRUE(eventually([&] { return home.held_with("bob", "survived") == 1; })) << home.log("lead");
  EXPECT_EQ(home.turns_with("crash me"), 2u) << "handed out again to the host started again";
  EXPECT_EQ(home.starts().size(), 2u);
  EXPECT_EQ(home.turns_with("[LIVE_START] session 2 of lead-psyche for lead (runner " + std::to_string(runner.id()) +
                            "), after the last session ended: the agent host ended in the middle of a turn (signal: 9 "
                            "(SIGKILL))"),
            1u)
      << home.log("lead");
  EXPECT_EQ(home.held_with("bob", "survived"), 1u) << "delivered once";
  stop(runner);
}

// A runner killed by SIGKILL leaves its message in claimed/; the next runner hands it out again.
TEST_F(LiveRunner, ARunnerKilledMidTurnLosesNotItsMessage) {
  home.script({with(rule("long turn", "[REPLY]\nanswered\n[/REPLY]"), "delay_ms", 3000)});
  process::Child first = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "bob", "long turn");
  ASSERT_TRUE(eventually([&] { return count("claimed") == 1; }));
  ::kill(first.id(), SIGKILL);
  first.wait();
  EXPECT_EQ(count("claimed"), 1u) << "the message stays claimed while nobody holds the perch";

  home.script({rule("long turn", "[REPLY]\nanswered\n[/REPLY]")});
  process::Child second = home.start_runner({"lead", "--period", "3600"});
  ASSERT_TRUE(eventually([&] { return home.held_with("bob", "answered") == 1; })) << home.log("lead");
  EXPECT_NE(home.log("lead").find("1 message that an earlier runner had handed out"), std::string::npos)
      << home.log("lead");
  EXPECT_EQ(home.turns_with("long turn"), 2u);
  stop(second);
}

TEST_F(LiveRunner, GarbageHugeAnswersAndRefusalsAreLoggedAndNothingIsLost) {
  home.script({with(rule("noisy", "[REPLY]\nstill fine\n[/REPLY]"), "garbage", {"this is not json", "{\"half\":"}),
               with(rule("huge", ""), "reply_bytes", 3 * 1000 * 1000),
               with(rule("refuse", ""), "refused", "projects/p/context.md"),
               rule("after all that", "[REPLY]\nstill here\n[/REPLY]")});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  for (const char* body : {"noisy", "huge", "refuse", "after all that"}) send("lead-psyche", "bob", body);
  ASSERT_TRUE(eventually([&] { return home.held_with("bob", "still here") == 1; })) << home.log("lead");
  EXPECT_EQ(home.held_with("bob", "still fine"), 1u);
  const std::string log = home.log("lead");
  EXPECT_NE(log.find("a line that is not an event (skipped): this is not json"), std::string::npos) << log;
  EXPECT_NE(log.find("the Psyche's answer was"), std::string::npos) << log;
  EXPECT_NE(log.find("more than the runner reads: nothing of it was delivered"), std::string::npos) << log;
  EXPECT_NE(log.find("the agent host refused the Psyche: Write projects/p/context.md"), std::string::npos) << log;
  EXPECT_EQ(count("read"), 4u);
  // Megabytes through the pipe cost the runner no more than its line limit.
  std::ifstream status("/proc/" + std::to_string(runner.id()) + "/status");
  long peak_kib = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak_kib = std::stol(line.substr(6));
  }
  EXPECT_GT(peak_kib, 0);
#ifndef __SANITIZE_ADDRESS__  // its shadow memory alone is more
  EXPECT_LT(peak_kib, 8 * 1024) << "peak resident memory of the runner, KiB";
#endif
  stop(runner);
}

TEST_F(LiveRunner, TheHostRunsInTheStateRootWithTheFilledTemplateAndACleanEnvironment) {
  // A descriptor the runner inherits (not close-on-exec) goes no further.
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);
  process::Fd read_end(inherited[0]), write_end(inherited[1]);
  process::Child runner = home.pelk({"live", "run", "lead", "--period", "42"})
                              .env("PELK_SESSION_ID", "the-selfs-session")
                              .env("CLAUDE_PID", "1")
                              .env("CLAUDECODE", "1")
                              .env("CLAUDE_CODE_SESSION_ID", "abc")
                              .env("CLAUDE_CODE_MESSAGING_TOKEN", "secret")
                              .env("ANTHROPIC_BASE_URL", "http://127.0.0.1:9")
                              .env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
                              .stdin_mode(process::Stdio::Null)
                              .stdout_mode(process::Stdio::Null)
                              .stderr_mode(process::Stdio::Null)
                              .spawn();
  ASSERT_TRUE(eventually([&] { return home.turns().size() == 1; }));
  const json start = home.starts().at(0);
  EXPECT_EQ(start["cwd"], home.root().string());
  EXPECT_EQ(start["fds"], json({0, 1, 2})) << "the host has its three streams and nothing else";
  const json& env = start["env"];
  for (const char* gone :
       {"PELK_SESSION_ID", "CLAUDE_PID", "CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_MESSAGING_TOKEN"}) {
    EXPECT_FALSE(env.contains(gone)) << gone;
  }
  EXPECT_EQ(env.value("ANTHROPIC_BASE_URL", ""), "http://127.0.0.1:9");
  EXPECT_EQ(env.value("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", ""), "1");
  const std::vector<std::string> args = start["args"];
  const auto at = std::find(args.begin(), args.end(), "--system-prompt");
  ASSERT_NE(at, args.end());
  const std::string& prompt = *(at + 1);
  EXPECT_EQ(prompt.find("{{"), std::string::npos);
  EXPECT_NE(prompt.find("You are the Psyche `lead-psyche`"), std::string::npos);
  EXPECT_NE(prompt.find("Pulse period: 42 seconds"), std::string::npos);
  EXPECT_NE(std::find(args.begin(), args.end(), "Write(agents/lead/live_context.md)"), args.end());
  const auto add_dir = std::find(args.begin(), args.end(), "--add-dir");
  ASSERT_NE(add_dir, args.end());
  EXPECT_EQ(*(add_dir + 1), home.project().string()) << "the Self's project, to read";
  stop(runner);
}

}  // namespace
}  // namespace pelk::live_testing
