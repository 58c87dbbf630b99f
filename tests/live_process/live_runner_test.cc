// The Psyche's runner (pelk live run) against the stand-in host: what it hands out, what it
// delivers, and what it does when the host, the model or the runner itself fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live/project.h"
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

TEST_F(LiveRunner, AMessageIsDoneOnlyAfterItsTurnAndAHostThatEndsMidTurnGetsItAgain) {
  home.script({with(rule("slow one", "[REPLY]\nslow answer\n[/REPLY]"), "delay_ms", 1500),
               with(with(rule("crash me", ""), "crash", "kill"), "times", 1),
               rule("crash me", "[REPLY]\nsurvived\n[/REPLY]")});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "bob", "slow one");
  ASSERT_TRUE(eventually([&] { return count("claimed") == 1; }));
  EXPECT_EQ(count("read"), 0u) << "handed to the Psyche, but not done while its turn runs";
  ASSERT_TRUE(eventually([&] { return home.held_with("bob", "slow answer") == 1; }));
  EXPECT_TRUE(eventually([&] { return count("read") == 1 && count("claimed") == 0; }));

  send("lead-psyche", "bob", "crash me");
  ASSERT_TRUE(eventually([&] { return home.held_with("bob", "survived") == 1; })) << home.log("lead");
  EXPECT_EQ(home.turns_with("crash me"), 2u) << "handed out again to the host started again";
  EXPECT_EQ(home.starts().size(), 2u);
  EXPECT_EQ(home.turns_with("[LIVE_START] session 2 of lead-psyche for lead (runner " + std::to_string(runner.id()) +
                            "), after the last session ended"),
            1u)
      << "a new session begins with its own first turn";
  EXPECT_NE(home.log("lead").find("goes back into the inbox, to be handed out again"), std::string::npos);
  EXPECT_NE(home.log("lead").find("restart 1 of at most 3"), std::string::npos);
  EXPECT_EQ(home.held_with("bob", "survived"), 1u) << "delivered once";
  stop(runner);
}

TEST_F(LiveRunner, AStopDuringABacklogEndsTheRunnerAfterTheTurnInHandAndLeavesTheRestWaiting) {
  // Turns far longer than the sends, which take a few hundred ms each in a sanitizer build.
  home.script({with(rule("backlog", "[REPLY]\nok\n[/REPLY]"), "delay_ms", 3000)});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  for (int i = 0; i < 5; ++i) send("lead-psyche", "bob", "backlog " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return home.turns_with("backlog") >= 1; })) << home.log("lead");
  home.run({"stop", "lead-psyche"});
  const std::optional<process::ExitStatus> status = ends_within(runner, 10s);
  ASSERT_TRUE(status) << "the runner did not end";
  EXPECT_EQ(status->code(), 0) << home.runner_output();
  EXPECT_LE(home.turns_with("backlog"), 2u) << "the stop waited for the backlog\n" << home.log("lead");
  EXPECT_EQ(count("read") + count("inbox"), 5u) << "the messages not handed out still wait";
  EXPECT_GE(count("inbox"), 3u);
}

TEST_F(LiveRunner, ARunnerKilledMidTurnLosesNeitherItsMessageNorItsTimers) {
  home.script({with(rule("long turn", "[REPLY]\nanswered\n[/REPLY]"), "delay_ms", 3000)});
  process::Child first = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "lead", "[SCHEDULE_PULSE] in=5 note=after the kill");
  ASSERT_TRUE(eventually([&] { return home.log("lead").find("scheduled pulse armed") != std::string::npos; }));
  const auto armed = std::chrono::steady_clock::now();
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
  ASSERT_TRUE(eventually([&] { return home.turns_with("[PULSE] scheduled note=after the kill") == 1; }, 10s))
      << "the new runner kept the timer";
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 4500ms) << "and its time";
  EXPECT_EQ(home.held_with("bob", "answered"), 1u);
  stop(second);
}

TEST_F(LiveRunner, AHostThatKeepsEndingIsStartedThreeTimesThenGivenUp) {
  home.script({with(rule("doomed", ""), "crash", "exit")});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "bob", "doomed");
  std::optional<process::ExitStatus> status = ends_within(runner, 30s);
  ASSERT_TRUE(status) << home.log("lead");
  EXPECT_EQ(status->code(), 1);
  EXPECT_EQ(home.starts().size(), 4u) << "the first session and three restarts";
  EXPECT_NE(home.runner_output().find("ended 4 times within 10 minutes"), std::string::npos) << home.runner_output();
  const std::vector<Received> told = home.messages("lead");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].from, "lead-psyche");
  EXPECT_NE(told[0].body.find("your Psyche lead-psyche ended: its agent host ended 4 times"), std::string::npos)
      << told[0].body;
  EXPECT_EQ(std::count(told[0].body.begin(), told[0].body.end(), '\n'), 1) << "one line";
  EXPECT_NE(home.run({"list", "--all"}).stderr_bytes.find("OFFLINE:lead-psyche"), std::string::npos)
      << "the perch is stopped";
  const std::vector<Received> kept = home.messages("lead-psyche");
  ASSERT_EQ(kept.size(), 1u) << "the message is back in the inbox";
  EXPECT_EQ(kept[0].body, "doomed");
}

TEST_F(LiveRunner, AModelServiceErrorDeliversNothingAndTheMessageWaitsForTheNextPulse) {
  home.script(
      {with(with(rule("flaky", "[REPLY]\nnot this\n[/REPLY]"), "error", "API Error: 529 overloaded"), "times", 1),
       rule("flaky", "[REPLY]\nfine now\n[/REPLY]")});
  process::Child runner = home.start_runner({"lead", "--period", "2"});
  send("lead-psyche", "bob", "flaky");
  ASSERT_TRUE(eventually([&] { return home.log("lead").find("529 overloaded") != std::string::npos; }));
  send("lead-psyche", "bob", "meanwhile");
  ASSERT_TRUE(eventually([&] { return home.held_with("bob", "fine now") == 1; }, 10s)) << home.log("lead");
  EXPECT_EQ(home.held_with("bob", "not this"), 0u);
  std::vector<std::string> turns, order;
  // The retry's reply is out; "meanwhile" and the pulse are handed out after it.
  const bool all_four = eventually([&] {
    turns = home.turns();
    order.clear();
    for (const std::string& text : turns) {
      if (!text.starts_with("lead-psyche by live:\n[LIVE_START]")) order.push_back(text.substr(text.find('\n') + 1));
    }
    return order.size() >= 4;
  });
  ASSERT_TRUE(all_four) << order.size() << " turns\n" << home.log("lead");
  const std::vector<long> times = home.turn_times();
  const auto first = std::find(turns.begin(), turns.end(), "bob by name:\nflaky\n") - turns.begin();
  EXPECT_GE(times.at(static_cast<std::size_t>(first) + 1) - times.at(static_cast<std::size_t>(first)), 1000)
      << "the retry waited for the pulse (the period is 2 s)";
  EXPECT_EQ(order[0], "flaky\n");
  EXPECT_EQ(order[1], "flaky\n") << "retried first, in its place";
  EXPECT_EQ(order[2], "meanwhile\n") << "nothing was handed out in between";
  EXPECT_EQ(order[3], "[PULSE] seq=1\n");
  EXPECT_NE(home.log("lead").find("nothing delivered; the message waits for the next pulse"), std::string::npos);
  stop(runner);
}

TEST_F(LiveRunner, PulsesComeEveryPeriodFromThePsychesOwnPerch) {
  process::Child runner = home.start_runner({"lead", "--period", "1"});
  ASSERT_TRUE(eventually([&] { return home.turns_with("[PULSE] seq=3") == 1; }, 10s)) << home.log("lead");
  EXPECT_EQ(home.turns_with("lead-psyche by live:\n[PULSE] seq=1\n"), 1u);
  EXPECT_EQ(home.turns_with("lead-psyche by live:\n[PULSE] seq=2\n"), 1u);
  EXPECT_EQ(home.messages("lead").size(), 0u) << "a pulse is silent unless the Psyche marks something";
  stop(runner);
}

TEST_F(LiveRunner, AScheduledPulseIsOutstandingInEveryTurnUntilItFires) {
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "lead", "[SCHEDULE_PULSE] in=2 note=check the build");
  send("lead-psyche", "lead", "[SCHEDULE_PULSE] in=600 note=much later");
  ASSERT_TRUE(eventually([&] { return home.turns_with("[PULSE] scheduled note=check the build") == 1; }, 10s));
  std::vector<std::string> turns = home.turns();
  ASSERT_EQ(turns.size(), 4u);
  // Seconds left are rounded up, and a turn may come a moment after its message.
  EXPECT_TRUE(std::regex_match(
      turns[1], std::regex("\\[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES\\]\n- due_in=[12]s note=check the build\n"
                           "\\[/PASSIVE_CONTEXT\\]\nlead by name:\n\\[SCHEDULE_PULSE\\] in=2 note=check the build\n")))
      << "the message that armed it is still handed out, the timer already in front: " << turns[1];
  EXPECT_TRUE(std::regex_match(
      turns[2], std::regex("\\[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES\\]\n- due_in=[12]s note=check the build\n"
                           "- due_in=(600|599)s note=much later\n\\[/PASSIVE_CONTEXT\\]\nlead by name:\n.*\n")))
      << "soonest first: " << turns[2];
  EXPECT_TRUE(std::regex_match(
      turns[3],
      std::regex("\\[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES\\]\n- due_in=59[789]s note=much later\n"
                 "\\[/PASSIVE_CONTEXT\\]\nlead-psyche by live:\n\\[PULSE\\] scheduled note=check the build\n")))
      << "the one that fired is no longer outstanding: " << turns[3];
  const json status = home.status("lead");
  ASSERT_EQ(status["scheduled_pulses"].size(), 1u) << status;
  EXPECT_EQ(status["scheduled_pulses"][0]["note"], "much later");
  EXPECT_LE(status["scheduled_pulses"][0]["due_in_seconds"].get<int>(), 600);
  stop(runner);
}

TEST_F(LiveRunner, AfterTheLastScheduledPulseFiredTheNextTurnGetsAnEmptyBlockOnce) {
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  send("lead-psyche", "lead", "[SCHEDULE_PULSE] in=1 note=soon");
  ASSERT_TRUE(eventually([&] { return home.turns_with("[PULSE] scheduled note=soon") == 1; }, 10s));
  send("lead-psyche", "bob", "after");
  ASSERT_TRUE(eventually([&] { return home.turns_with("after") == 1; }));
  const std::vector<std::string> turns = home.turns();
  EXPECT_EQ(turns[2],
            "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n[/PASSIVE_CONTEXT]\nlead-psyche by live:\n[PULSE] "
            "scheduled note=soon\n");
  EXPECT_EQ(turns[3], "bob by name:\nafter\n") << "once";
  stop(runner);
}

TEST_F(LiveRunner, AScheduleWithoutAUsableTimeArmsNothingButReachesThePsyche) {
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[SCHEDULE_PULSE] in=-5 note=negative", "in=-5 is negative"},
      {"[SCHEDULE_PULSE] in=99999999999 note=huge", "is more than 604800 seconds"},
      {"[SCHEDULE_PULSE] in=soon note=words", "in=soon is not a whole number of seconds"},
      {"[SCHEDULE_PULSE] note=no time", "no in=<seconds>"}};
  for (const auto& [body, why] : cases) send("lead-psyche", "lead", body);
  ASSERT_TRUE(eventually([&] { return count("read") == cases.size(); }));
  const std::string log = home.log("lead");
  for (const auto& [body, why] : cases) {
    EXPECT_EQ(home.turns_with("lead by name:\n" + body), 1u) << body;
    EXPECT_NE(log.find("no timer for [SCHEDULE_PULSE]"), std::string::npos) << log;
    EXPECT_NE(log.find(why), std::string::npos) << why;
  }
  std::size_t still = 0;
  for (std::size_t at = 0; (at = log.find("the Psyche still gets the message", at)) != std::string::npos; ++at) ++still;
  EXPECT_EQ(still, cases.size());
  EXPECT_TRUE(home.status("lead")["scheduled_pulses"].empty());
  // Another agent cannot arm the Self's timers.
  send("lead-psyche", "bob", "[SCHEDULE_PULSE] in=1 note=from bob");
  ASSERT_TRUE(eventually([&] { return home.turns_with("from bob") == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(home.turns_with("[PULSE] scheduled"), 0u);
  stop(runner);
}

TEST_F(LiveRunner, SignOffSavesRoutesTheProjectContextAndEnds) {
  const std::string save =
      "<live-context>\nTask: done\n</live-context>\n<project-context>\nBuild: make\n</project-context>\n";
  home.script(
      {with(rule("[INIT_SIGNOFF]", ""), "write", {{"path", "agents/lead/live_context.md"}, {"content", save}})});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});
  process::Output signoff = home.run({"live", "signoff", "lead"});
  ASSERT_EQ(signoff.status.code(), 0) << signoff.stderr_bytes;
  std::optional<process::ExitStatus> status = ends_within(runner, 15s);
  ASSERT_TRUE(status) << home.log("lead");
  EXPECT_EQ(status->code(), 0) << home.runner_output();
  EXPECT_NE(home.runner_output().find("signed off"), std::string::npos);

  const std::string key = live::project_of(home.project()).key;
  EXPECT_EQ(read_file(home.root() / "projects" / key / "context.md"), "Build: make\n");
  process::Output download = home.run({"live", "psyche-download", "lead"});
  EXPECT_EQ(download.stdout_bytes, save);
  EXPECT_NE(home.run({"list", "--all"}).stderr_bytes.find("OFFLINE:lead-psyche"), std::string::npos);
  const json after = home.status("lead");
  EXPECT_FALSE(after["running"].get<bool>());
  EXPECT_EQ(after["ended"], "signed off");
  EXPECT_EQ(after["turns"], 1);
  EXPECT_EQ(home.run({"live", "status", "lead"}).status.code(), 1);

  // The next Psyche of this Self starts afresh, and reads the save at its first turn.
  process::Child next = home.start_runner({"lead", "--period", "3600"});
  EXPECT_EQ(home.status("lead")["turns"], 0);
  stop(next);
}

TEST_F(LiveRunner, APsycheWhoseSelfIsGoneForTwoPeriodsSignsItselfOff) {
  process::Child runner = home.start_runner({"lead", "--period", "1"});
  ASSERT_EQ(home.run({"stop", "lead"}).status.code(), 0);
  std::optional<process::ExitStatus> status = ends_within(runner, 15s);
  ASSERT_TRUE(status) << home.log("lead");
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(home.turns_with("lead by live:\n[INIT_SIGNOFF] keep_context=true\n"), 1u) << home.log("lead");
  EXPECT_NE(home.log("lead").find("the Self is gone: queued [INIT_SIGNOFF]"), std::string::npos);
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
