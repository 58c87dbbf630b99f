// Live mode under the real agent host: a Self's session starts its Psyche, which is a second
// session of the host run by pelk's runner, and the two meet through pelk. The stand-in model
// service plays both: the Self's tool calls, and the Psyche's answers and Read and Write calls.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_testing.h"
#include "live/project.h"
#include "testkit/eventually.h"

namespace host_testing {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;

constexpr const char* kSave = "agents/lead/live_context.md";
// The Psyche's conversation: the first turn its runner hands it.
constexpr const char* kPsyche = "[LIVE_START] session 1 of lead-psyche for lead";

const std::string kSnapshot =
    "<live-context>\nSession started; no commune "
    "yet.\n</live-context>\n<project-context>\n(none)\n</project-context>\n";
const std::string kFinal =
    "<live-context>\nDecision: ship the live runner, because the tests pass.\nSigned off; open at sign-off: nothing.\n"
    "</live-context>\n<project-context>\nBuild: cmake --preset default.\n</project-context>\n";

class LiveHost : public HostSession {
 protected:
  json status() const { return json::parse(pelk({"live", "status", "lead", "--json"}).stdout_bytes); }
  bool runs() const { return status()["running"].get<bool>(); }
  std::string runner_log() const {
    const fs::path log = pelkery() / "lead-psyche/live/log";
    return fs::exists(log) ? testkit::read_file(log) : "";
  }
  // The tool results the model of `match` was shown.
  std::vector<json> results(const std::string& match) const {
    std::vector<json> all;
    for (const json& item : shown(match)) {
      if (item["kind"] == "result") all.push_back(item);
    }
    return all;
  }
  std::size_t shown_user(const std::string& match, const std::string& piece) const {
    std::size_t n = 0;
    for (const json& item : shown(match))
      n += item["kind"] == "user" && item["text"].get<std::string>().find(piece) != std::string::npos;
    return n;
  }
};

// The Self starts live mode, communes, schedules a pulse and hears its Psyche's reminder through
// its watch; the Psyche saves a first snapshot, is refused a Write below projects/, answers the
// user's directive on the console, and at the sign-off saves; pelk routes the project context.
TEST_F(LiveHost, FromStartToSignOff) {
  Host host = start(json::array({
      conversation("LEAD:",
                   {listen("lead"), bash(until_listening("lead") + " >/dev/null; pelk live start --period 3600"),
                    bash("printf '%s\\n' 'Decided: ship the live runner, because the tests pass.' | pelk live commune"),
                    bash("printf '[SCHEDULE_PULSE] in=2 note=check the build\\n' | pelk send lead-psyche"),
                    say("Live."), bash("pelk live signoff"), say("Signed off.")},
                   hearing("lead")),
      conversation(kPsyche, {read(kSave), write(kSave, kSnapshot), say("Started.")},
                   {on_user(R"(\| from: lead \|[^\n]*\n\| \[COMMUNE\])",
                            {write("projects/stolen/context.md", "mine\n"), say("Absorbed.")}),
                    on_user(R"(\[PULSE\] scheduled note=(?<note>[^\n]*))",
                            {say("[NOTIFY]\nReminder you scheduled: {{note}}\n[/NOTIFY]")}),
                    on_user(R"(\[USER-DIRECTIVE\])",
                            {say("thinking\n[REPLY]\nThe Self decided to ship the live runner.\n[/REPLY]")}),
                    on_user(R"(\| from: lead \|[^\n]*\n\| \[INIT_SIGNOFF\])", {write(kSave, kFinal), say("Saved.")}),
                    on_user("", {say("Noted.")})}),
  }));
  host.say("LEAD: go live", "Live.");
  EXPECT_NE(printed("LEAD:", 1).find("LIVE:lead-psyche"), std::string::npos) << printed("LEAD:", 1);
  EXPECT_NE(printed("LEAD:", 2).find("COMMUNED:lead-psyche"), std::string::npos);
  ASSERT_TRUE(host.await_turn("Read.", 60)) << "the Self never read what its watch told of:\n" << runner_log();
  const std::vector<std::string> read = printed_by("LEAD:", "on0", 0);
  ASSERT_FALSE(read.empty());
  EXPECT_NE(read[0].find("from: lead-psyche"), std::string::npos) << read[0];
  EXPECT_NE(read[0].find("Reminder you scheduled: check the build"), std::string::npos) << read[0];

  // The first turn read what was there (nothing) and wrote a first snapshot.
  const std::vector<json> first = results(kPsyche);
  ASSERT_GE(first.size(), 3u);
  EXPECT_TRUE(first[0]["is_error"].get<bool>()) << "no prior context: " << first[0];
  EXPECT_FALSE(first[1]["is_error"].get<bool>()) << "its own save file may be written: " << first[1];
  // The commune's Write below projects/ was refused by the host, without a prompt.
  EXPECT_TRUE(first[2]["is_error"].get<bool>()) << first[2];
  EXPECT_NE(first[2]["text"].get<std::string>().find("Permission for this tool use was denied"), std::string::npos)
      << first[2];
  EXPECT_FALSE(fs::exists(root() / "projects/stolen")) << "the Psyche wrote below projects/";
  EXPECT_NE(runner_log().find("the agent host refused the Psyche: Write"), std::string::npos) << runner_log();

  process::Output directive =
      live_pelk({"live", "directive", "lead", "--timeout", "60"}, "What did the Self decide?\n");
  EXPECT_EQ(directive.status.code(), 0) << directive.stderr_bytes;
  EXPECT_EQ(directive.stdout_bytes, "The Self decided to ship the live runner.\n");

  host.say("SIGNOFF: sign off now", "Signed off.");
  EXPECT_NE(printed("LEAD:", 5).find("SIGNOFF_SENT:lead-psyche"), std::string::npos) << printed("LEAD:", 5);
  ASSERT_TRUE(eventually([&] { return !runs(); })) << runner_log();
  EXPECT_EQ(status()["ended"], "signed off");
  EXPECT_EQ(pelk({"live", "psyche-download", "lead"}).stdout_bytes, kFinal);
  const fs::path routed = root() / "projects" / pelk::live::project_of(project()).key / "context.md";
  ASSERT_TRUE(fs::exists(routed)) << runner_log();
  EXPECT_EQ(testkit::read_file(routed), "Build: cmake --preset default.\n");
  ASSERT_TRUE(host.end());
  expect_all_retired();
}

// A Psyche started again reads what the last one saved; a host killed in the middle of a turn
// is started again and gets the message again, which is answered once.
TEST_F(LiveHost, ASecondStartReadsThePriorContextAndAKilledHostGetsItsMessageAgain) {
  const std::string prior =
      "<live-context>\nOpen: answer the reviewer about the timeout.\n</live-context>\n"
      "<project-context>\n(none)\n</project-context>\n";
  const std::string again = "[LIVE_START] session 2 of lead-psyche for lead";
  serve(json::array({
      conversation(kPsyche, {read(kSave), say("Started.")},
                   {on_user(R"(\| from: bob \|[^\n]*\n\| slow)", {late(say("[REPLY]\nslow answer\n[/REPLY]"), 5000)})}),
      conversation(again, {read(kSave), say("Started again.")},
                   {on_user(R"(\| from: bob \|[^\n]*\n\| slow)", {say("[REPLY]\nslow answer\n[/REPLY]")})}),
  }));
  fs::create_directories(root() / "agents/lead");
  std::ofstream(root() / kSave) << prior;
  for (const char* id : {"lead", "bob"}) ASSERT_EQ(pelk({"setup", id}).status.code(), 0);
  process::Output started = live_pelk({"live", "start", "lead", "--period", "3600"});
  ASSERT_EQ(started.status.code(), 0) << started.stderr_bytes;
  ASSERT_TRUE(eventually([&] { return results(kPsyche).size() == 1; }));
  EXPECT_NE(results(kPsyche)[0]["text"].get<std::string>().find("Open: answer the reviewer about the timeout."),
            std::string::npos)
      << "the first turn read the prior context: " << results(kPsyche)[0];

  ASSERT_EQ(pelk({"send", "lead-psyche", "bob"}, "slow").status.code(), 0);
  ASSERT_TRUE(eventually([&] { return shown_user(kPsyche, "| 4 bytes ---\n| slow\n") == 1; }));
  const json before = status();
  ASSERT_TRUE(before["host_pid"].is_number()) << before;
  ASSERT_EQ(::kill(before["host_pid"].get<pid_t>(), SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return messages(pelkery() / "bob").find("slow answer") != std::string::npos; }))
      << runner_log();
  EXPECT_EQ(shown_user(again, "| 4 bytes ---\n| slow\n"), 1u) << "handed out again to the new session";
  EXPECT_NE(runner_log().find("goes back into the inbox, to be handed out again"), std::string::npos) << runner_log();
  EXPECT_NE(status()["host_pid"], before["host_pid"]);
  std::this_thread::sleep_for(1s);
  const std::string to_bob = messages(pelkery() / "bob");
  EXPECT_EQ(to_bob.find("slow answer"), to_bob.rfind("slow answer")) << "answered once: " << to_bob;
  pelk({"stop", "lead-psyche"});
  EXPECT_TRUE(eventually([&] { return !runs(); }));
}

// The Self's session ends without a word about live mode: its hook signs the Psyche off, which
// saves and ends.
TEST_F(LiveHost, TheSelfsSessionEndSignsThePsycheOff) {
  Host host = start(json::array({
      conversation(
          "LEAD:",
          {listen("lead"), bash(until_listening("lead") + " >/dev/null; pelk live start --period 3600"), say("Live.")},
          hearing("lead")),
      conversation(kPsyche, {say("Started.")},
                   {on_user(R"(\| from: lead \|[^\n]*\n\| \[INIT_SIGNOFF\] keep_context=true)",
                            {write(kSave, kFinal), say("Saved.")}),
                    on_user("", {say("Noted.")})}),
  }));
  host.say("LEAD: go live", "Live.");
  ASSERT_NE(printed("LEAD:", 1).find("LIVE:lead-psyche"), std::string::npos) << printed("LEAD:", 1);
  ASSERT_TRUE(runs());
  ASSERT_TRUE(host.end());
  ASSERT_TRUE(eventually([&] { return !runs(); })) << runner_log();
  EXPECT_EQ(status()["ended"], "signed off");
  EXPECT_EQ(shown_user(kPsyche, "---\n| [INIT_SIGNOFF] keep_context=true\n"), 1u);
  EXPECT_EQ(pelk({"live", "psyche-download", "lead"}).stdout_bytes, kFinal);
  expect_all_retired();
}

// A tiny limit holds the Psyche after its first turn (the host prices the stand-in's turns at its
// default model's list price), and the Self hears why through its watch; pelk live budget lifts
// it, the commune goes out, and a limit of turns holds the next message the same way. The Self's
// end still signs its Psyche off.
TEST_F(LiveHost, ATinyLimitPausesThePsycheAndTheSelfHearsWhy) {
  Host host = start(json::array({
      conversation("LEAD:",
                   {listen("lead"),
                    bash(until_listening("lead") + " >/dev/null; pelk live start --period 3600 --budget-day 0.0001"),
                    bash("printf '%s\\n' 'Working on the limits.' | pelk live commune"), say("Live.")},
                   hearing("lead")),
      conversation(kPsyche, {say("Started.")},
                   {on_user(R"(\| from: lead \|[^\n]*\n\| \[INIT_SIGNOFF\])", {write(kSave, kFinal), say("Saved.")}),
                    on_user("", {say("Noted.")})}),
  }));
  host.say("LEAD: go live", "Live.");
  ASSERT_TRUE(host.await_turn("Read.", 60)) << "the Self never heard of the limit:\n" << runner_log();
  const std::string told = printed_by("LEAD:", "on0", 0).at(0);
  EXPECT_NE(told.find("from: lead-psyche"), std::string::npos) << told;
  EXPECT_NE(told.find("your Psyche lead-psyche is paused: its spending limit of $0.0001 a day is reached ($0.0000"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("raise the limit with: pelk live budget lead --budget-day <usd>"), std::string::npos) << told;
  EXPECT_EQ(shown_user(kPsyche, "Working on the limits."), 0u) << "the commune waits";
  EXPECT_EQ(status()["held"]["limit"], "budget_day") << status();

  process::Output raised = live_pelk({"live", "budget", "lead", "--budget-day", "0", "--turns-hour", "2"});
  ASSERT_EQ(raised.status.code(), 0) << raised.stderr_bytes;
  ASSERT_TRUE(eventually([&] { return shown_user(kPsyche, "Working on the limits.") == 1; })) << runner_log();
  ASSERT_EQ(pelk({"send", "lead-psyche", "bob"}, "one more").status.code(), 0);
  ASSERT_TRUE(host.await_turn("Read.", 60)) << runner_log();
  const std::vector<std::string> read = printed_by("LEAD:", "on0", 0);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_NE(read[1].find("its limit of 2 turns an hour is reached (2 turns in the last hour)"), std::string::npos)
      << read[1];
  EXPECT_EQ(shown_user(kPsyche, "one more"), 0u);

  ASSERT_TRUE(host.end());
  ASSERT_TRUE(eventually([&] { return !runs(); })) << runner_log();
  EXPECT_EQ(status()["ended"], "signed off") << "a sign-off goes through a limit";
  expect_all_retired();
}

}  // namespace
}  // namespace host_testing
