// pelk and the qev plugin under the real agent host. Each case runs sessions of the host's npm
// package with the plugin loaded and the built pelk first on PATH, in a home of its own; a
// stand-in model service on loopback plays a fixed script of tool calls for each agent and
// reacts to the events the host delivers. A case is judged from what the agents' commands
// printed, from what the model was shown, and from the store afterwards.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "read_file.h"
#include "scratch_home.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns of a stand-in script.
json bash(const std::string& command) { return {{"bash", command}}; }
json background(const std::string& command) { return {{"bash", command}, {"background", true}}; }
json agent(const std::string& prompt) { return {{"agent", prompt}, {"description", "helper"}}; }
json say(const std::string& text) { return {{"text", text}}; }
json monitor(const std::string& command, int timeout_ms = 300000) {
  return {{"monitor", command}, {"description", "watch"}, {"timeout_ms", timeout_ms}};
}
json task_stop(const std::string& task) { return {{"task_stop", task}}; }
// The turn's task id (a Monitor's, a background command's) becomes {{name}} in its conversation.
json named(json turn, const std::string& name) {
  turn["as"] = name;
  return turn;
}
// The turn is answered `ms` late: the agent is busy meanwhile.
json late(json turn, int ms) {
  turn["sleep_ms"] = ms;
  return turn;
}

// An agent's script: its turns, and what it does when the host shows it an event (a Monitor's
// lines, a notice) that a reaction's expression matches; named groups become {{variables}}.
// (Vectors, not json: a braced list of one json would be taken for that one element.)
json on(const std::string& event, const std::vector<json>& turns) { return {{"event", event}, {"turns", turns}}; }
json conversation(const std::string& match, const std::vector<json>& turns, const std::vector<json>& reactions = {}) {
  return {{"match", match}, {"turns", turns}, {"on", reactions}};
}

// The stand-in model service, listening on loopback until it is destroyed.
class ModelService {
 public:
  ModelService(const fs::path& script, const fs::path& log) {
    child_ = process::Command("node")
                 .args({MODEL_SERVICE, script.string(), log.string()})
                 .stdin_mode(process::Stdio::Null)
                 .stdout_mode(process::Stdio::Piped)
                 .spawn();
    std::optional<process::Fd> out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out->get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("the stand-in model service did not start: " + line);
    port_ = line.substr(10);
  }
  ~ModelService() {
    child_->kill();
    child_->wait();
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  std::optional<process::Child> child_;
  std::string port_;
};

// One session of the real host in its stream-json mode: user messages go in one at a time,
// and the host's events come out one JSON object a line.
class Host {
 public:
  explicit Host(process::Command command) {
    child_ = command.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"})
                 .stdin_mode(process::Stdio::Piped)
                 .stdout_mode(process::Stdio::Piped)
                 .stderr_mode(process::Stdio::Null)
                 .spawn();
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  // A host that a failed case leaves running gets SIGTERM first: SIGKILL would leave its Monitor
  // and background commands running, re-parented to init.
  ~Host() {
    if (child_->try_wait()) return;
    ::kill(child_->id(), SIGTERM);
    for (int i = 0; i < 50 && !child_->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (child_->try_wait()) return;
    child_->kill();
    child_->wait();
  }

  // Sends a user message and waits until the host reports the result of the turn in which the
  // agent said `closing` (the closing text of the agent's script; empty: any result).
  void say(const std::string& text, const std::string& closing = "") {
    json message = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
    std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(in_->get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (!await_turn(closing, 180)) {
      FAIL() << "no result \"" << closing << "\" from the host after \"" << text << "\"; its events:\n" << events_;
    }
  }

  // Waits for the end of a turn in which the agent said `closing`, also one that no user message
  // began (an event woke the agent). False after `seconds`.
  bool await_turn(const std::string& closing, int seconds = 60) {
    bool said = false;
    return wait_until(
        [&](const json* event) {
          if (event == nullptr) return false;
          if ((*event)["type"] == "assistant") {
            for (const json& block : (*event)["message"]["content"]) {
              if (block["type"] == "text" && block["text"] == closing) said = true;
            }
          }
          return (*event)["type"] == "result" && (closing.empty() || said || (*event)["result"] == closing);
        },
        seconds);
  }

  // Reads the host's events until `done` holds, asked with each event and with nullptr at least
  // every 200 ms. False after `seconds`. The host's output must be read all along: a full pipe
  // would stop the session.
  bool wait_until(const std::function<bool(const json*)>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto tick = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      std::optional<json> event = next_event(tick);
      if (done(event ? &*event : nullptr)) return true;
    }
    return false;
  }

  // What the host printed so far, one event a line (cut), for a failure's message.
  const std::string& events() const { return events_; }

  // Ends the session as a closed terminal does: SIGTERM, and the host's own shutdown, which
  // stops its background commands and raises SessionEnd. True when the host ended by itself.
  bool end() {
    in_.reset();
    ::kill(child_->id(), SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (std::optional<process::ExitStatus> status = child_->try_wait()) {
        // The host leaves with 128 + SIGTERM; a signal's own death would mean no shutdown ran.
        EXPECT_EQ(status->code(), 128 + SIGTERM) << status->describe();
        return status->code() == 128 + SIGTERM;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the host did not end within 30 s of SIGTERM";
    child_->kill();
    child_->wait();
    return false;
  }

 private:
  std::optional<json> next_event(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        events_ += line.substr(0, 400) + "\n";
        json event = json::parse(line, nullptr, false);
        if (!event.is_discarded()) return event;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (closed_) {
        std::this_thread::sleep_for(left);
        return std::nullopt;
      }
      pollfd p{out_->get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_->get(), chunk, sizeof chunk);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<process::Child> child_;
  std::optional<process::Fd> in_, out_;
  std::string buffer_;
  std::string events_;
  bool closed_ = false;
};

class HostSession : public ::testing::Test {
 protected:
  HostSession() {
    fs::create_directories(home() / ".claude");
    fs::create_directories(project());
  }

  fs::path home() const { return home_.home(); }
  fs::path project() const { return home_.beside("project"); }
  fs::path root() const { return home_.root(); }
  fs::path pelkery() const { return home_.pelkery(); }

  // Starts the stand-in with `conversations` and a session of the host, the plugin loaded and
  // the built pelk first on PATH.
  Host start(const json& conversations) {
    json script = {{"conversations", conversations},
                   {"vars", {{"worker", R"(Your pelk perch is ([A-Za-z0-9._-]+), a worker)"}}}};
    std::ofstream(home_.beside("script.json")) << script.dump();
    service_.emplace(home_.beside("script.json"), log_path());
    const char* path = std::getenv("PATH");
    process::Command command(HOST_CLAUDE);
    pelk::testing::at_home(command, home())
        .args({"--plugin-dir", PLUGIN_DIR, "--allowedTools", "Bash", "Agent", "Monitor"})
        .current_dir(project().string())
        .env("PATH", fs::path(PELK_LOCATION).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
        .env("ANTHROPIC_BASE_URL", service_->url())
        .env("ANTHROPIC_API_KEY", "stand-in")
        .env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
        .env("DISABLE_AUTOUPDATER", "1");
    return Host(std::move(command));
  }

  // The stand-in's log: one exchange per answered request. A line the stand-in is still writing
  // (no line feed yet) is left for the next look.
  std::vector<json> exchanges() const {
    std::vector<json> all;
    const std::string log = fs::exists(log_path()) ? testkit::read_file(log_path()) : "";
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      all.push_back(json::parse(log.substr(start, end - start)));
    }
    return all;
  }

  // What the agent saw the tool call of step `step` of a sequence of conversation `match` print,
  // run after run: "turns", or "on<N>" for the N-th reaction.
  std::vector<std::string> printed_by(const std::string& match, const std::string& sequence, int step) const {
    std::vector<std::string> ids;
    std::vector<std::string> outputs;
    for (const json& exchange : exchanges()) {
      if (exchange["conversation"] != match) continue;
      for (const json& item : exchange["shown"]) {
        if (item["kind"] != "result") continue;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (ids[i] == item["tool_use_id"]) outputs.push_back(item["text"]);
        }
      }
      for (std::size_t i = 0; i < exchange["steps"].size(); ++i) {
        const json& played = exchange["steps"][i];
        const json& block = exchange["reply"][i];
        if (played["sequence"] == sequence && played["step"] == step && block["type"] == "tool_use") ids.push_back(block["id"]);
      }
    }
    return outputs;
  }

  // What the agent saw its tool call at `turn` of conversation `match` print.
  std::string printed(const std::string& match, int turn) const {
    std::vector<std::string> outputs = printed_by(match, "turns", turn);
    if (!outputs.empty()) return outputs.front();
    std::string seen;
    for (const json& exchange : exchanges()) {
      seen += exchange["conversation"].dump() + " turn " + exchange["turn"].dump() + " answered " +
              exchange["reply"].dump() + "\n";
    }
    ADD_FAILURE() << "no result of turn " << turn << " of " << match << "; the exchanges:\n" << seen;
    return "";
  }

  // Everything the model of conversation `match` was shown (user text, tool results, events, the
  // host's reminders), in order, as the stand-in logged it.
  std::vector<json> shown(const std::string& match) const {
    std::vector<json> all;
    for (const json& exchange : exchanges()) {
      if (exchange["conversation"] != match) continue;
      for (const json& item : exchange["shown"]) all.push_back(item);
    }
    return all;
  }

  // The lines of the events the model of `match` was shown, entities decoded, in order.
  std::vector<std::string> event_lines(const std::string& match) const {
    std::vector<std::string> lines;
    for (const json& item : shown(match)) {
      if (item["kind"] != "event" || item["line"].is_null()) continue;
      std::istringstream event(item["line"].get<std::string>());
      for (std::string line; std::getline(event, line);) lines.push_back(line);
    }
    return lines;
  }

  // The exchanges as a reader follows them: what each conversation was shown, what it answered.
  std::string transcript() const {
    std::string all;
    auto cut = [](std::string text) {
      for (char& c : text) c = c == '\n' ? '|' : c;
      return text.size() > 160 ? text.substr(0, 160) + "..." : text;
    };
    for (const json& exchange : exchanges()) {
      all += exchange["conversation"].dump() + " shown:\n";
      for (const json& item : exchange["shown"]) {
        if (item["kind"] != "system") all += "  " + item["kind"].get<std::string>() + ": " + cut(item["text"]) + "\n";
      }
      all += "  answered: " + cut(exchange["reply"].dump()) + "\n";
    }
    return all;
  }

  // A failed case shows what the model saw and said.
  void TearDown() override {
    if (HasFailure()) std::cerr << "the stand-in's exchanges:\n" << transcript();
  }

  // Waits, reading the host's events all along, until the stand-in's log satisfies `done`.
  void wait_for_log(Host& host, const std::function<bool()>& done, const std::string& what, int seconds = 60) {
    if (host.wait_until([&](const json*) { return done(); }, seconds)) return;
    ADD_FAILURE() << "waited " << seconds << " s for " << what << "; the host's events:\n" << host.events();
  }

  // pelk on the session's store, as a person would run it from outside the session.
  process::Output pelk(const std::vector<std::string>& args, const std::string& input = "") const {
    return home_.run(args, input);
  }

  json record(const fs::path& perch) const { return json::parse(testkit::read_file(perch / "info.json")); }

  // The messages a perch holds, waiting or handed out.
  std::string messages(const fs::path& perch) const {
    std::string all;
    for (const char* dir : {"inbox", "read"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(perch / dir, ec)) all += testkit::read_file(entry.path()) + "\n";
    }
    return all;
  }

  // After the session's end nothing listens and no session is bound.
  void expect_all_retired() const {
    process::Output listed = pelk({"list", "--all"});
    EXPECT_EQ(listed.stderr_bytes.find("ACTIVE:"), std::string::npos) << listed.stderr_bytes;
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(root() / "sessions") || fs::is_empty(root() / "sessions")) << "a session file is left";
  }

 private:
  fs::path log_path() const { return home_.beside("exchanges.jsonl"); }

  pelk::testing::ScratchHome home_{"host_test"};
  std::optional<ModelService> service_;
};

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
