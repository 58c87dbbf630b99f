// pelk and the qev plugin under the real agent host. Each case runs sessions of the host's npm
// package with the plugin loaded and the built pelk first on PATH, in a home of its own; a
// stand-in model service on loopback plays a fixed script of tool calls for each agent. A case
// is judged from what the agents' commands printed and from the store afterwards.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
  ~Host() {
    if (child_->try_wait()) return;
    child_->kill();
    child_->wait();
  }

  // Sends a user message and waits until the host reports the result of the turn that ends with
  // `closing` (the closing text of the agent's script; empty: any result).
  void say(const std::string& text, const std::string& closing = "") {
    json message = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
    std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(in_->get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::optional<json> event = next_event(deadline)) {
      if ((*event)["type"] == "result" && (closing.empty() || (*event)["result"] == closing)) return;
    }
    FAIL() << "no result \"" << closing << "\" from the host after \"" << text << "\"; its events:\n" << events_;
  }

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
      pollfd p{out_->get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_->get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<process::Child> child_;
  std::optional<process::Fd> in_, out_;
  std::string buffer_;
  std::string events_;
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
        .args({"--plugin-dir", PLUGIN_DIR, "--allowedTools", "Bash", "Agent"})
        .current_dir(project().string())
        .env("PATH", fs::path(PELK_LOCATION).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"))
        .env("ANTHROPIC_BASE_URL", service_->url())
        .env("ANTHROPIC_API_KEY", "stand-in")
        .env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
        .env("DISABLE_AUTOUPDATER", "1");
    return Host(std::move(command));
  }

  // What the agent saw its tool call at `turn` of conversation `match` print.
  std::string printed(const std::string& match, int turn) const {
    std::istringstream lines(testkit::read_file(log_path()));
    std::string id;
    std::string line;
    std::string seen;
    while (std::getline(lines, line)) {
      json exchange = json::parse(line);
      seen += exchange["conversation"].dump() + " turn " + exchange["turn"].dump() + " answered " +
              exchange["reply"].dump() + "\n";
      if (exchange["conversation"] != match) continue;
      if (exchange["turn"] == turn) {
        for (const json& block : exchange["reply"]) {
          if (block["type"] == "tool_use") id = block["id"];
        }
      }
      for (const json& result : exchange["results"]) {
        if (!id.empty() && result["tool_use_id"] == id) return result["content"];
      }
    }
    ADD_FAILURE() << "no result of turn " << turn << " of " << match << "; the exchanges:\n" << seen;
    return "";
  }

  // pelk on the session's store, as a person would run it afterwards.
  process::Output pelk(const std::vector<std::string>& args) const { return home_.run(args); }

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

}  // namespace
