// pelk and the qev plugin under the real agent host. Each case runs sessions of the host's npm
// package with the plugin loaded and the built pelk first on PATH, in a home of its own, against
// the stand-in model service (host_testing.h). A case is judged from what the agents' commands
// printed, from what the model was shown, and from the store afterwards.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/host_testing.h"
#include "process/process.h"
#include "support/frames.h"
#include "support/scratch_home.h"
#include "testkit/eventually.h"
#include "testkit/read_file.h"

namespace host_testing {
namespace {

// A lead listens as pelk tells it; a sub-agent, told its worker id by the hook, gets a live
// worker, reports to the lead under that id and is retired when it stops; the lead hears and reads
// every report, then answers through its session; the session's end retires all.
TEST_F(HostSession, LeadAndSubAgentTalkThroughTheirPerches) {
  const std::string worker = "lead-w1";
  const std::vector<Body> reports = varied(worker, "report", true);
  const Body note{"lead", "note to self"};
  std::vector<json> sub_turns;
  for (const Body& body : reports) sub_turns.push_back(bash(piped(body.bytes, "pelk send lead {{worker}}")));
  sub_turns.push_back(bash("pelk doctor; pelk list"));
  sub_turns.push_back(say("Reported."));
  std::vector<json> lead_reactions = hearing("lead");  // on0 to on3
  lead_reactions.push_back(on(R"(Agent "helper" finished)",
                              {bash("pelk list --all; pelk doctor"), bash("echo thanks | pelk reply {{worker}}"),
                               bash(piped(note.bytes, "pelk send lead")), say("All done.")}));
  Host host = start(json::array({
      conversation("LEAD:",
                   {listen("lead"), bash(until_listening("lead")), agent("SUB: report to the lead"),
                    say("The helper is at work.")},
                   lead_reactions),
      conversation("SUB:", sub_turns),
  }));
  host.say("LEAD: listen, start a helper, answer it", "All done.");
  std::vector<Body> heard = reports;
  heard.push_back(note);
  wait_until_read(host, "LEAD:", heard);
  ASSERT_TRUE(host.end());

  EXPECT_NE(printed("LEAD:", 1).find("ACTIVE:lead"), std::string::npos) << "the watch listens";
  EXPECT_TRUE(was_shown("SUB:", listen_input(worker, false))) << "the sub-agent is told how to listen at its worker";
  for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(printed("SUB:", static_cast<int>(i)), "SENT:lead");
  std::string while_running = printed("SUB:", static_cast<int>(reports.size()));
  EXPECT_NE(while_running.find("doctor: healthy"), std::string::npos) << while_running;
  EXPECT_NE(while_running.find("ACTIVE:" + worker), std::string::npos) << "the worker lives while its sub-agent runs";
  const std::vector<std::string> after_stop = printed_by("LEAD:", "on4", 0);
  ASSERT_EQ(after_stop.size(), 1u);
  EXPECT_NE(after_stop[0].find("OFFLINE:" + worker), std::string::npos)
      << "retired when the sub-agent stopped: " << after_stop[0];
  EXPECT_NE(after_stop[0].find("doctor: healthy"), std::string::npos) << after_stop[0];
  const std::vector<std::string> replied = printed_by("LEAD:", "on4", 1);
  ASSERT_EQ(replied.size(), 1u);
  EXPECT_NE(replied[0].find("REPLIED:" + worker), std::string::npos) << "reply acts for the session's perch";
  const std::vector<std::string> noted = printed_by("LEAD:", "on4", 2);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_NE(noted[0].find("SENT:lead"), std::string::npos) << "send without a sender";
  report_reached(reached("LEAD:", heard), heard.size());

  expect_all_retired();
  expect_nothing_left(pelkery() / "lead");
  EXPECT_EQ(record(pelkery() / "lead")["state"], "stopped");
  const fs::path worker_dir = pelkery() / "lead/nested" / worker;
  json worker_record = record(worker_dir);
  EXPECT_EQ(worker_record["state"], "stopped");
  EXPECT_FALSE(worker_record["agent_id"].get<std::string>().empty()) << "the host's id of the sub-agent is kept";
  EXPECT_FALSE(fs::exists(pelkery() / "lead/nested/lead-w2")) << "one worker per sub-agent";
  EXPECT_NE(messages(worker_dir).find("thanks"), std::string::npos);
}

// /clear starts a new session in the same host: the agent keeps its perch, the watch it started
// before the clear goes on telling it, and its commands without ids still find the perch.
TEST_F(HostSession, ClearKeepsTheAgentsPerch) {
  const Body note{"lead", "note after the clear"};
  Host host = start(json::array({
      listening("LEAD:", "lead"),
      conversation("AFTER:", {bash(piped(note.bytes, "pelk send lead") + "; pelk list; pelk doctor"), say("Sent.")},
                   hearing("lead")),
  }));
  const pid_t watch = begin_listening(host, "LEAD:", "lead");
  host.say("/clear");
  host.say("AFTER: tell yourself something", "Sent.");
  wait_until_read(host, "AFTER:", {note});
  EXPECT_EQ(watcher_at(host, "lead"), watch) << "the watch from before the clear goes on";
  ASSERT_TRUE(host.end());

  std::string after = printed("AFTER:", 0);
  EXPECT_NE(after.find("SENT:lead"), std::string::npos) << after;
  EXPECT_NE(after.find("ACTIVE:lead"), std::string::npos) << after;
  EXPECT_NE(after.find("doctor: healthy"), std::string::npos) << after;
  EXPECT_TRUE(was_shown("AFTER:", "A watch serves it already"))
      << "the context after the clear says that the watch goes on";
  report_reached(reached("AFTER:", {note}), 1);
  expect_all_retired();
  expect_nothing_left(pelkery() / "lead");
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
// the tool's result; the reactions, one to each event, run one after the other in that same turn,
// after its text.
TEST_F(HostSession, MonitorLinesReachABusyAgentAfterItsToolCall) {
  Host host =
      start(json::array({conversation("LEAD:",
                                      {monitor("for i in 1 2 3; do echo busy $i; sleep 0.7; done; sleep 30"),
                                       late(bash("echo thought"), 3000), say("Thought.")},
                                      {on(R"(busy (?<n>\d))", {bash("echo handled {{n}}"), say("Handled {{n}}.")})})}));
  host.say("LEAD: think while lines come", "Thought.");
  ASSERT_TRUE(host.end());

  EXPECT_EQ(printed("LEAD:", 1), "thought");
  EXPECT_EQ(event_lines("LEAD:"), (std::vector<std::string>{"busy 1", "busy 2", "busy 3"}));
  // A host slowed down (a loaded machine) may gather two lines into one event, which gets one
  // reaction, to its first line.
  std::vector<std::string> reactions;
  for (const json& item : shown("LEAD:")) {
    if (item["kind"] != "event") continue;
    EXPECT_TRUE(item["busy"].get<bool>()) << "came with the tool's result: " << item;
    reactions.push_back("handled " + item["line"].get<std::string>().substr(std::string("busy ").size(), 1));
  }
  EXPECT_GE(reactions.size(), 2u) << "lines 0.7 s apart come as events of their own";
  EXPECT_EQ(printed_by("LEAD:", "on0", 0), reactions);
}

// A Monitor that expires sends one notice, and the agent re-arms; TaskStop, given the task id the
// Monitor's result named, ends the command's process.
TEST_F(HostSession, MonitorExpiresAndTaskStopEndsIt) {
  Host host = start(json::array({conversation(
      "LEAD:", {monitor("sleep 30", 2000), say("Watching.")},
      {on("Monitor expired",
          {named(monitor("echo $$ > ticker.pid; i=0; while true; do i=$((i+1)); echo tick $i; sleep 0.5; done"),
                 "ticker"),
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
  const bool gone =
      testkit::eventually([ticker] { return ::kill(ticker, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(5));
  EXPECT_TRUE(gone) << "the stopped Monitor's shell " << ticker << " still runs";
  EXPECT_TRUE(host.end());
}

// What `pelk poll` under a Monitor gets to an idle agent: the poller hands every message out, one
// JSON line each, but the host shows the model at most 500 characters of a line. Short bodies
// arrive whole, longer ones cut: the reason agents are to be told of waiting messages instead.
TEST_F(HostSession, PollUnderMonitorShowsOnlyWhatFitsALine) {
  Host host = start(json::array({conversation(
      "LEAD:",
      {monitor("pelk poll lead --setup --format jsonl", 120000), bash("sleep 1; pelk list"), say("Listening.")},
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
  wait_for_log(
      host, [&] { return handed() == bodies.size(); }, "an event for each message");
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
  for (const std::string& body : bodies)
    EXPECT_NE(handed_out.find(body), std::string::npos) << "pelk handed out " << body.substr(0, 20);
  expect_all_retired();
}

// Two sessions, each listening as pelk tells it: bob writes to alice, alice hears and reads every
// message, then answers bob, who hears and reads the answer.
TEST_F(HostSession, TwoSessionsExchangeMessagesAndAReply) {
  const std::vector<Body> to_alice = varied("bob", "to alice", true);
  const Body answer{"alice", "alice answers: <ok> & \"thanks\"\nsee you"};
  std::vector<json> writes;
  for (const Body& body : to_alice) writes.push_back(bash(piped(body.bytes, "pelk send alice")));
  writes.push_back(say("Sent."));
  std::vector<json> bobs_turns = {listen("bob"), say("Listening.")};
  bobs_turns.insert(bobs_turns.end(), writes.begin(), writes.end());
  serve(json::array(
      {conversation("ALICE:",
                    {listen("alice"), say("Listening."), bash(piped(answer.bytes, "pelk reply bob")), say("Answered.")},
                    hearing("alice")),
       conversation("BOB:", bobs_turns, hearing("bob"))}));
  Host alice = open_host();
  begin_listening(alice, "ALICE:", "alice");
  Host bob = open_host();
  begin_listening(bob, "BOB:", "bob");
  bob.say("BOB: write to alice", "Sent.");
  wait_until_read(alice, "ALICE:", to_alice);
  alice.say("ALICE: answer bob", "Answered.");
  wait_until_read(bob, "BOB:", {answer});
  EXPECT_TRUE(alice.end());
  EXPECT_TRUE(bob.end());

  // The agent was told exactly this input, for the perch its session took at its start (named after
  // the project's directory).
  EXPECT_TRUE(was_shown("ALICE:", listen_input("project"))) << "the session's context names the Monitor's input";
  report_reached(reached("ALICE:", to_alice) + reached("BOB:", {answer}), to_alice.size() + 1);
  expect_nothing_left(pelkery() / "alice");
  expect_nothing_left(pelkery() / "bob");
  expect_all_retired();
}

// 50 messages sent as fast as pelk sends them to an agent that waits idle: the watch tells of them
// in a line or a few, far below the host's limit on events, and the agent reads them all, on
// through pelk read's cap.
TEST_F(HostSession, BurstOfFiftyToAnIdleAgent) {
  Host host = start(json::array({listening("LEAD:", "lead")}));
  begin_listening(host, "LEAD:", "lead");

  std::vector<Body> burst;
  for (int i = 1; i <= 50; ++i) {
    const std::vector<Body> kinds = varied("bob", "burst " + std::to_string(i), i == 25);
    Body body = kinds[i % kinds.size()];
    const std::string padding(static_cast<std::size_t>(i * 37 % 900), "abcdefgh"[i % 8]);  // 35 KB in all
    body.bytes += padding;
    if (body.shown) *body.shown += padding;
    burst.push_back(body);
  }
  send_all("lead", burst);
  wait_until_read(host, "LEAD:", burst);
  ASSERT_TRUE(host.end());

  report_reached(reached("LEAD:", burst), burst.size());
  EXPECT_LE(expect_no_event_suppressed("LEAD:"), 10u) << "the watch tells of a burst in a few lines";
  EXPECT_GE(printed_by("LEAD:", "on3", 0).size(), 1u) << "35 KB does not fit one read: the agent read on";
  expect_nothing_left(pelkery() / "lead");
}

// One message of 100 KB, above what pelk read shows at once: the agent reads it in parts, following
// each "read on with", and the message after it comes after.
TEST_F(HostSession, HundredKilobyteMessageIsReadInParts) {
  Host host = start(json::array({listening("LEAD:", "lead")}));
  begin_listening(host, "LEAD:", "lead");

  std::string large;
  for (int line = 1; large.size() < 100 * 1024 - 200; ++line) {
    large += "line " + std::to_string(line) + ": <b>&amp;</b> \"quoted\" caf\u00e9 \u2713 \u65e5\u672c\n";
  }
  large.resize(100 * 1024, '.');
  const std::vector<Body> bodies = {{"bob", large}, {"carol", "after the large one"}};
  send_all("lead", bodies);
  wait_until_read(host, "LEAD:", bodies);
  ASSERT_TRUE(host.end());

  report_reached(reached("LEAD:", bodies), bodies.size());
  const std::vector<std::string> outputs = printed_by("LEAD:", "on3", 0);
  EXPECT_GE(outputs.size(), 5u) << "100 KB in parts of about 20 KB";
  for (const std::string& output : outputs) {
    EXPECT_LT(output.size(), 30000u) << "the host shows a read's output whole";
    EXPECT_EQ(output.find("<persisted-output>"), std::string::npos);
  }
  expect_nothing_left(pelkery() / "lead");
}

// Messages keep coming while the agent's Monitor expires and is armed again a second later, and
// while the agent stops it with TaskStop and arms it again: what was sent while no watch ran is
// told when the next one starts, and every message is read.
TEST_F(HostSession, MessagesAroundAnExpiryAndATaskStop) {
  json first = listen("lead");
  first["timeout_ms"] = 4000;
  Host host = start(json::array({conversation(
      "LEAD:",
      {first, say("Listening."), task_stop("{{watch}}"), late(listen("lead"), 1500), say("Re-armed after the stop.")},
      hearing("lead", 1000))}));
  begin_listening(host, "LEAD:", "lead");

  Trickle trickle(*this, "lead", std::chrono::milliseconds(400), 60);
  const bool expired = host.await_turn("Re-armed after expiry.", 30);
  host.keep_reading(std::chrono::seconds(1));
  host.say("LEAD: stop your watch and start it again", "Re-armed after the stop.");
  watcher_at(host, "lead");
  host.keep_reading(std::chrono::seconds(1));
  const std::vector<Body> sent = trickle.stop();
  ASSERT_TRUE(expired) << host.events();
  wait_until_read(host, "LEAD:", sent);
  ASSERT_TRUE(host.end());

  report_reached(reached("LEAD:", sent), sent.size());
  std::cout << "sent while no watch ran: " << trickle.unheard() << std::endl;
  EXPECT_GE(trickle.unheard(), 2)
      << "messages came between the expiry and the re-arm, and between the stop and the re-arm";
  const std::string stopped = printed("LEAD:", 2);
  EXPECT_NE(stopped.find("Successfully stopped task"), std::string::npos) << stopped;
  expect_nothing_left(pelkery() / "lead");
}

// The host killed outright leaves its Monitor's command behind; the watch there sees its host
// end and ends within a second, and a new session listens at the same id at once and hears what
// came meanwhile.
TEST_F(HostSession, KilledHostsWatchEndsAndANewSessionListensAtOnce) {
  serve(json::array({listening("LEAD:", "lead"), listening("AGAIN:", "lead")}));
  const std::vector<Body> before = varied("bob", "before the kill");
  const std::vector<Body> meanwhile = varied("carol", "while no host runs", true);
  const std::vector<Body> after = {{"bob", "to the new session"}};
  {
    Host first = open_host();
    const pid_t watch = begin_listening(first, "LEAD:", "lead");
    send_all("lead", before);
    wait_until_read(first, "LEAD:", before);

    first.kill_hard();
    const auto killed = std::chrono::steady_clock::now();
    auto ended = [watch] {
      if (::kill(watch, 0) != 0) return errno == ESRCH;
      std::ifstream stat("/proc/" + std::to_string(watch) + "/stat");
      std::string pid, name, state;
      stat >> pid >> name >> state;  // a zombie that its new parent has not reaped yet has ended too
      return state == "Z" || state == "X";
    };
    testkit::eventually(ended, std::chrono::seconds(5), std::chrono::milliseconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::cout << "the watch ended " << took.count() << " ms after the host's SIGKILL" << std::endl;
    RecordProperty("watch_end_after_host_kill_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(ended()) << "the watch " << watch << " outlived its host by 5 s";
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  send_all("lead", meanwhile);

  Host second = open_host();
  begin_listening(second, "AGAIN:", "lead");
  wait_until_read(second, "AGAIN:", meanwhile);
  send_all("lead", after);
  wait_until_read(second, "AGAIN:", after);
  ASSERT_TRUE(second.end());

  std::vector<Body> again = meanwhile;
  again.insert(again.end(), after.begin(), after.end());
  report_reached(reached("LEAD:", before) + reached("AGAIN:", again), before.size() + again.size());
  for (const json& item : shown("AGAIN:")) {
    EXPECT_EQ(item["text"].get<std::string>().find("failed"), std::string::npos) << "the new watch started: " << item;
  }
  expect_nothing_left(pelkery() / "lead");
  EXPECT_EQ(pelk({"list"}).stderr_bytes.find("ACTIVE:"), std::string::npos);
}

// A second session that starts its watch at a perch a live session holds is refused: the reason
// reaches its model through the Monitor, and the first session keeps its perch, its watch and
// every message, also after the second session has ended.
TEST_F(HostSession, SecondSessionIsRefusedALivePerch) {
  serve(json::array(
      {listening("LEAD:", "lead"), conversation("OTHER:", {listen("lead"), say("Listening.")},
                                                {on("pelk watch: ", {say("Refused.")}), on("", {say("Noted.")})})}));
  Host first = open_host();
  const pid_t watch = begin_listening(first, "LEAD:", "lead");
  const json owner = record(pelkery() / "lead");

  {
    Host second = open_host();
    second.say("OTHER: listen at lead", "Listening.");
    ASSERT_TRUE(second.await_turn("Refused.", 30)) << second.events();
    EXPECT_TRUE(second.end());
  }
  std::string refusal;
  for (const std::string& line : event_lines("OTHER:")) {
    if (line.starts_with("pelk watch: ")) refusal = line;
  }
  EXPECT_NE(refusal.find("perch 'lead' belongs to session " + owner["session_id"].get<std::string>()),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("--takeover"), std::string::npos) << refusal;

  EXPECT_EQ(watcher_at(first, "lead"), watch) << "the first session's watch goes on";
  EXPECT_EQ(record(pelkery() / "lead"), owner) << "the record still names the first session";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root() / "sessions", ec)) {
    const json session = json::parse(testkit::read_file(entry.path()));
    if (session["pelk_id"] == "lead") {
      EXPECT_EQ(entry.path().stem(), owner["session_id"].get<std::string>()) << "only the first session names lead";
    }
  }
  const std::vector<Body> bodies = varied("bob", "to the first session", true);
  send_all("lead", bodies);
  wait_until_read(first, "LEAD:", bodies);
  ASSERT_TRUE(first.end());

  report_reached(reached("LEAD:", bodies), bodies.size());
  expect_nothing_left(pelkery() / "lead");
  expect_all_retired();
}

// Bodies that try to pass for pelk's own lines (a frame, an end line, a watch line, a notice,
// __REPLY_TO__, a carriage return or escape sequences over a frame, an overlong line) reach the
// model under the real host each as the body of its true message, from its true sender.
TEST_F(HostSession, ForgedFramesReachTheModelAsTheBodiesTheyAre) {
  Host host = start(json::array({listening("LEAD:", "lead")}));
  begin_listening(host, "LEAD:", "lead");
  std::vector<Body> forged;
  for (const pelk::testing::Forgery& forgery : pelk::testing::forgeries()) {
    forged.push_back({"mallory", forgery.body,
                      forgery.shown == forgery.body ? std::nullopt : std::optional<std::string>(forgery.shown)});
  }
  send_all("lead", forged);
  wait_until_read(host, "LEAD:", forged);
  ASSERT_TRUE(host.end());

  report_reached(reached("LEAD:", forged), forged.size());
  expect_nothing_left(pelkery() / "lead");
}

// Messages that come one by one, each read before the next comes, make the watch tell of each
// anew. Its lines stay within what the host passes of a Monitor's events (10, then one every
// 2 s): a line the host dropped would leave its messages untold until a reminder a minute later.
TEST_F(HostSession, ATrickleOfMessagesStaysWithinTheHostsEventLimit) {
  Host host = start(json::array({listening("LEAD:", "lead")}));
  begin_listening(host, "LEAD:", "lead");

  Trickle trickle(*this, "lead", std::chrono::milliseconds(400), 25);
  wait_for_log(
      host, [&] { return trickle.done(); }, "25 messages sent");
  const std::vector<Body> sent = trickle.stop();
  wait_until_read(host, "LEAD:", sent, 20);
  ASSERT_TRUE(host.end());

  report_reached(reached("LEAD:", sent), sent.size());
  expect_no_event_suppressed("LEAD:");
  expect_nothing_left(pelkery() / "lead");
}

// A run of `claude -p` whose agent listens as it is told (a Monitor on pelk watch) ends by itself
// within 10 s of the agent's last turn; a message sent after it waits, and the next session is
// told so.
TEST_F(HostSession, APrintRunThatListensEndsAfterItsLastTurn) {
  serve(json::array({listening("RUN:", "project"), conversation("NEXT:", {say("Hello.")})}));
  process::Command command = host_command();
  process::Child run = command.args({"-p", "RUN: listen"})
                           .stdin_mode(process::Stdio::Null)
                           .stdout_mode(process::Stdio::Null)
                           .stderr_mode(process::Stdio::Null)
                           .spawn();
  std::size_t answers = 0;
  auto last_answer = std::chrono::steady_clock::now();
  std::optional<process::ExitStatus> status;
  const bool ended = testkit::eventually(
      [&] {
        if (const std::size_t now = answered("RUN:"); now != answers) {
          answers = now;
          last_answer = std::chrono::steady_clock::now();
        }
        return (status = run.try_wait()).has_value();
      },
      std::chrono::seconds(180), std::chrono::milliseconds(100));
  if (!ended) {
    run.kill();
    run.wait();
  }
  ASSERT_TRUE(ended) << "the run was still going 180 s after its start";
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_answer);
  std::cout << "the run ended " << after.count() << " ms after the agent's last turn" << std::endl;
  EXPECT_LE(after, std::chrono::seconds(10));
  EXPECT_TRUE(status->success()) << status->describe();
  ASSERT_FALSE(printed_by("RUN:", "turns", 0).empty()) << "the agent started its watch";
  EXPECT_TRUE(was_shown("RUN:", "this run's last turn is over")) << "the watch ended the run, not the host";

  const std::vector<Body> later = {{"bob", "sent after the run"}};
  send_all("project", later);
  process::Command next = host_command();
  const process::Output second = next.args({"-p", "NEXT: hello"}).stdin_mode(process::Stdio::Null).output();
  EXPECT_TRUE(second.status.success()) << second.status.describe();
  EXPECT_TRUE(was_shown("NEXT:", "1 message waits at project now")) << "the next session is told what waits";
  EXPECT_TRUE(fs::exists(pelkery() / "project" / "inbox")) << messages(pelkery() / "project");
  EXPECT_NE(messages(pelkery() / "project").find("sent after the run"), std::string::npos);
}

}  // namespace
}  // namespace host_testing
