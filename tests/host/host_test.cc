// pelk and the qev plugin under the real agent host. Each case runs sessions of the host's npm
// package with the plugin loaded and the built pelk first on PATH, in a home of its own, against
// the stand-in model service (host_testing.h). A case is judged from what the agents' commands
// printed, from what the model was shown, and from the store afterwards.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_testing.h"

namespace host_testing {
namespace {

// A lead listens in the background, a sub-agent gets a live worker, reports to the lead and is
// retired when it stops; the lead answers through its session; the session's end retires all.
TEST_F(HostSession, LeadAndSubAgentTalkThroughTheirPerches) {
  Host host = start(json::array({
      {{"match", "LEAD:"},
       {"turns",
        {background("pelk poll lead --setup"), bash("sleep 1; pelk list --verbose"), agent("SUB: report to the lead"),
         say("The helper is at work."), bash("pelk list --all; pelk doctor"), bash("echo thanks | pelk reply {{worker}}"),
         bash("echo note to self | pelk send lead"), say("All done.")}}},
      {{"match", "SUB:"},
       {"turns",
        {bash("echo hello from {{worker}} | pelk send lead {{worker}}"), bash("pelk doctor; pelk list"),
         say("Reported.")}}},
  }));
  host.say("LEAD: listen, start a helper, answer it", "All done.");
  ASSERT_TRUE(host.end());

  EXPECT_NE(printed("LEAD:", 1).find("ACTIVE:lead"), std::string::npos) << "the background poller listens";
  const std::string worker = "lead-w1";
  EXPECT_NE(printed("SUB:", 0).find("SENT:lead"), std::string::npos);
  std::string while_running = printed("SUB:", 1);
  EXPECT_NE(while_running.find("doctor: healthy"), std::string::npos) << while_running;
  EXPECT_NE(while_running.find("ACTIVE:" + worker), std::string::npos) << "the worker lives while its sub-agent runs";
  std::string after_stop = printed("LEAD:", 4);
  EXPECT_NE(after_stop.find("OFFLINE:" + worker), std::string::npos) << "retired when the sub-agent stopped: " << after_stop;
  EXPECT_NE(after_stop.find("doctor: healthy"), std::string::npos) << after_stop;
  EXPECT_NE(printed("LEAD:", 5).find("REPLIED:" + worker), std::string::npos) << "reply acts for the session's perch";
  EXPECT_NE(printed("LEAD:", 6).find("SENT:lead"), std::string::npos) << "send without a sender";

  expect_all_retired();
  EXPECT_EQ(record(pelkery() / "lead")["state"], "stopped");
  const fs::path worker_dir = pelkery() / "lead/nested" / worker;
  json worker_record = record(worker_dir);
  EXPECT_EQ(worker_record["state"], "stopped");
  EXPECT_FALSE(worker_record["agent_id"].get<std::string>().empty()) << "the host's id of the sub-agent is kept";
  EXPECT_FALSE(fs::exists(pelkery() / "lead/nested/lead-w2")) << "one worker per sub-agent";
  std::string lead_messages = messages(pelkery() / "lead");
  EXPECT_NE(lead_messages.find("hello from " + worker), std::string::npos) << lead_messages;
  EXPECT_NE(lead_messages.find("note to self"), std::string::npos) << lead_messages;
  EXPECT_NE(messages(worker_dir).find("thanks"), std::string::npos);
}

// /clear starts a new session in the same host: the agent's commands without ids still find
// its perch, and the poller it started before the clear goes on serving it.
TEST_F(HostSession, ClearKeepsTheAgentsPerch) {
  Host host = start(json::array({
      {{"match", "LEAD:"}, {"turns", {background("pelk poll lead --setup"), bash("sleep 1; pelk list"), say("Listening.")}}},
      {{"match", "AFTER:"},
       {"turns", {bash("echo note after the clear | pelk send lead; pelk list; pelk doctor"), say("Sent.")}}},
  }));
  host.say("LEAD: listen", "Listening.");
  EXPECT_NE(printed("LEAD:", 1).find("ACTIVE:lead"), std::string::npos);
  host.say("/clear");
  host.say("AFTER: tell yourself something", "Sent.");
  ASSERT_TRUE(host.end());

  std::string after = printed("AFTER:", 0);
  EXPECT_NE(after.find("SENT:lead"), std::string::npos) << after;
  EXPECT_NE(after.find("ACTIVE:lead"), std::string::npos) << after;
  EXPECT_NE(after.find("doctor: healthy"), std::string::npos) << after;
  expect_all_retired();
  EXPECT_NE(messages(pelkery() / "lead").find("note after the clear"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "cleared") && !fs::is_empty(root() / "cleared")) << "the clear was passed on";
}

// Monitor: each line its command prints reaches the agent, also once its turn has ended: the
// host then begins a turn of its own, which the stand-in answers with a reaction.
TEST_F(HostSession, MonitorLinesWakeTheIdleAgent) {
  Host host = start(json::array({conversation(
      "LEAD:", {monitor("sleep 1; for i in 1 2 3; do echo event $i; sleep 1; done"), say("Watching.")},
      {on(R"(event (?<n>\d))", {bash("echo handled {{n}}"), say("Handled {{n}}.")}), on("", {say("Noted.")})})}));
  host.say("LEAD: watch three events", "Watching.");
  ASSERT_TRUE(host.await_turn("Handled 3.")) << "a turn no user message began ends with a result:\n" << host.events();
  EXPECT_TRUE(host.await_turn("Noted.")) << "the command's end is an event too";
  ASSERT_TRUE(host.end());

  std::smatch started;
  const std::string result = printed("LEAD:", 0);
  ASSERT_TRUE(std::regex_search(result, started, std::regex(R"(^Monitor started \(task (\w+),)"))) << result;
  EXPECT_EQ(event_lines("LEAD:"), (std::vector<std::string>{"event 1", "event 2", "event 3"}));
  std::vector<json> events;
  for (const json& item : shown("LEAD:")) {
    if (item["kind"] == "event") events.push_back(item);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.front()["busy"].get<bool>()) << "the first line came a second after the agent's turn ended";
  for (const json& event : events) EXPECT_EQ(event["task"], started[1].str()) << event;
  EXPECT_EQ(printed_by("LEAD:", "on0", 0), (std::vector<std::string>{"handled 1", "handled 2", "handled 3"}));
}

// Lines that come while the agent is busy (the model answering, a tool running) reach it after
// the tool's result; the reactions run one after the other in that same turn, after its text.
TEST_F(HostSession, MonitorLinesReachABusyAgentAfterItsToolCall) {
  Host host = start(json::array({conversation(
      "LEAD:", {monitor("for i in 1 2 3; do echo busy $i; sleep 0.4; done; sleep 30"), late(bash("echo thought"), 2500),
                say("Thought.")},
      {on(R"(busy (?<n>\d))", {bash("echo handled {{n}}"), say("Handled {{n}}.")})})}));
  host.say("LEAD: think while lines come", "Thought.");
  ASSERT_TRUE(host.end());

  EXPECT_EQ(printed("LEAD:", 1), "thought");
  EXPECT_EQ(event_lines("LEAD:"), (std::vector<std::string>{"busy 1", "busy 2", "busy 3"}));
  for (const json& item : shown("LEAD:")) {
    if (item["kind"] == "event") {
      EXPECT_TRUE(item["busy"].get<bool>()) << "came with the tool's result: " << item;
    }
  }
  EXPECT_EQ(printed_by("LEAD:", "on0", 0), (std::vector<std::string>{"handled 1", "handled 2", "handled 3"}));
}

// A Monitor that expires sends one notice, and the agent re-arms; TaskStop, given the task id the
// Monitor's result named, ends the command's process.
TEST_F(HostSession, MonitorExpiresAndTaskStopEndsIt) {
  Host host = start(json::array({conversation(
      "LEAD:", {monitor("sleep 30", 2000), say("Watching.")},
      {on("Monitor expired",
          {named(monitor("echo $$ > ticker.pid; i=0; while true; do i=$((i+1)); echo tick $i; sleep 0.5; done"), "ticker"),
           say("Re-armed.")}),
       on("tick 2$", {task_stop("{{ticker}}"), say("Stopped.")}), on("tick", {say("Tick.")})})}));
  host.say("LEAD: watch until it expires", "Watching.");
  ASSERT_TRUE(host.await_turn("Stopped.")) << host.events();

  std::vector<std::string> notices;
  for (const json& item : shown("LEAD:")) {
    if (item["kind"] == "event" && item["line"].is_string() && item["line"].get<std::string>().starts_with("[")) {
      notices.push_back(item["line"]);
    }
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "[Monitor expired after 2s with no events delivered. Re-arm it if you still need the watch — and widen the "
            "filter if silence was unexpected.]");
  const std::vector<std::string> stopped = printed_by("LEAD:", "on1", 0);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(json::parse(stopped[0])["task_type"], "local_bash") << stopped[0];
  std::smatch started;
  const std::vector<std::string> rearmed = printed_by("LEAD:", "on0", 0);
  ASSERT_EQ(rearmed.size(), 1u);
  ASSERT_TRUE(std::regex_search(rearmed[0], started, std::regex(R"(task (\w+),)"))) << rearmed[0];
  EXPECT_EQ(json::parse(stopped[0])["task_id"], started[1].str());

  const pid_t ticker = std::stoi(testkit::read_file(project() / "ticker.pid"));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ::kill(ticker, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the stopped Monitor's shell " << ticker << " still runs";
  EXPECT_TRUE(host.end());
}

// What `pelk poll` under a Monitor gets to an idle agent: the poller hands every message out, one
// JSON line each, but the host shows the model at most 500 characters of a line. Short bodies
// arrive whole, longer ones cut: the reason agents are to be told of waiting messages instead.
TEST_F(HostSession, PollUnderMonitorShowsOnlyWhatFitsALine) {
  Host host = start(json::array({conversation(
      "LEAD:", {monitor("pelk poll lead --setup --format jsonl", 120000), bash("sleep 1; pelk list"), say("Listening.")},
      {on(R"("from":"bob")", {say("Mail.")}), on("", {say("Noted.")})})}));
  host.say("LEAD: listen through a monitor", "Listening.");
  ASSERT_NE(printed("LEAD:", 1).find("ACTIVE:lead"), std::string::npos) << printed("LEAD:", 1);

  const std::vector<std::string> bodies = {"a <short> & \"quoted\" note", "two\nlines", "long " + std::string(600, 'x'),
                                           "longer " + std::string(4000, 'y')};
  for (const std::string& body : bodies) {
    EXPECT_EQ(pelk({"send", "lead", "bob"}, body).status.code(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // one event each
  }
  auto handed = [&] {
    std::size_t lines = 0;
    for (const std::string& line : event_lines("LEAD:")) lines += line.find(R"("from":"bob")") != std::string::npos;
    return lines;
  };
  wait_for_log(host, [&] { return handed() == bodies.size(); }, "an event for each message");
  ASSERT_TRUE(host.end());

  std::vector<bool> whole;
  for (const std::string& body : bodies) {
    const std::string encoded = R"("body":)" + json(body).dump() + "}";
    bool found = false;
    for (const std::string& line : event_lines("LEAD:")) found = found || line.find(encoded) != std::string::npos;
    whole.push_back(found);
  }
  EXPECT_EQ(whole, (std::vector<bool>{true, true, false, false}));
  for (const std::string& line : event_lines("LEAD:")) {
    if (line.size() > 500) {
      EXPECT_TRUE(line.ends_with("...(truncated)") && line.size() == 514) << line.size();
    }
  }
  const std::string handed_out = messages(pelkery() / "lead");
  for (const std::string& body : bodies) EXPECT_NE(handed_out.find(body), std::string::npos) << "pelk handed out " << body.substr(0, 20);
  expect_all_retired();
}

}  // namespace
}  // namespace host_testing
