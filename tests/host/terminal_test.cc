// The host in its interactive terminal, as people run it: tmux, the plugin loaded with
// --plugin-dir, the stand-in model. The plugin's monitor hears for the agent; a case is judged at
// what the stand-in was shown, never at what pelk printed.
#include "host/terminal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/host_testing.h"
#include "process/process.h"
#include "testkit/eventually.h"
#include "testkit/read_file.h"

namespace host_testing {
namespace {

using namespace std::chrono_literals;

// What the README's host section says to do, read from it: the settings it gives as JSON and the
// host's command line. The plugin's path is the tree's own, where the README names an install.
struct ReadmeSetup {
  json settings;
  std::vector<std::string> command;
};

std::string section(const std::string& readme, const std::string& heading) {
  const std::size_t start = readme.find("\n## " + heading);
  if (start == std::string::npos) return "";
  const std::size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

ReadmeSetup readme_setup() {
  const std::string host = section(testkit::read_file(fs::path(PROJECT_DIR) / "README.md"), "With the agent host");
  ReadmeSetup setup;
  std::smatch block;
  if (std::regex_search(host, block, std::regex("```json\\n([^`]*)```"))) setup.settings = json::parse(block[1].str());
  std::smatch line;
  if (std::regex_search(host, line, std::regex("\\nclaude ([^#\\n]*)"))) {
    std::istringstream words(line[1].str());
    for (std::string word; words >> word;) {
      setup.command.push_back(word.ends_with("/plugin/qev") ? std::string(PLUGIN_DIR) : word);
    }
  }
  return setup;
}

class TerminalSession : public HostSession {
 protected:
  // A home in which the host asks nothing before its prompt: onboarding done, the project trusted,
  // the stand-in's key approved; the rest from the README.
  void set_up_home(const ReadmeSetup& setup) const {
    const json state = {
        {"hasCompletedOnboarding", true},
        {"theme", "dark"},
        {"customApiKeyResponses", {{"approved", json::array({"stand-in"})}, {"rejected", json::array()}}},
        {"projects", {{project().string(), {{"hasTrustDialogAccepted", true}}}}}};
    std::ofstream(home() / ".claude.json") << state.dump();
    std::ofstream(home() / ".claude" / "settings.json") << setup.settings.dump();
  }

  // A session of the host in the terminal, its home set up from the README, whose agent (the
  // conversation `match`) says it is ready and then only hears; once the plugin's monitor listens
  // at the session's perch. A failure of the test when any of that does not come.
  const Terminal& begin(const std::string& match) {
    const ReadmeSetup setup = readme_setup();
    EXPECT_FALSE(setup.command.empty()) << "the README's host section names no claude command line";
    EXPECT_TRUE(setup.settings.contains("permissions")) << "the README's host section gives no settings";
    set_up_home(setup);
    serve(json::array({conversation(match, {say("Ready.")}, hearing("project"))}));
    std::vector<std::string> command = {HOST_CLAUDE};
    command.insert(command.end(), setup.command.begin(), setup.command.end());
    const Terminal& terminal =
        terminal_.emplace(home().parent_path() / "tmux.sock", command, project(), stand_in_environment());
    EXPECT_TRUE(terminal.wait_for("\u276f", 120)) << "no prompt:\n" << terminal.screen();
    terminal.type(match + " wait");
    EXPECT_TRUE(testkit::eventually([&] { return !shown(match).empty(); }, 120s, 200ms)) << terminal.screen();
    EXPECT_TRUE(heard_at("project", 60)) << "the plugin's monitor listens at the session's perch\n"
                                         << pelk({"list", "--all", "--verbose"}).stderr_bytes << terminal.screen();
    return terminal;
  }

  // Whether a watch listens at `id`, within `seconds`.
  bool heard_at(const std::string& id, int seconds) const {
    const std::regex listening("(^|\\n)ACTIVE:" + id + " [^\\n]*watcher=");
    return testkit::eventually(
        [&] {
          const process::Output list = pelk({"list", "--verbose"});
          return std::regex_search(list.stdout_bytes + list.stderr_bytes, listening);
        },
        std::chrono::seconds(seconds), 200ms);
  }

 private:
  std::optional<Terminal> terminal_;
};

TEST_F(TerminalSession, IdleSessionHeard) {
  const Terminal& terminal = begin("IDLE:");
  if (HasFailure()) return;

  const std::vector<Body> bodies = varied("bob", "idle");
  send_all("project", bodies);
  const bool read = testkit::eventually([&] { return reached("IDLE:", bodies, false) == bodies.size(); }, 120s, 200ms);
  EXPECT_TRUE(read) << terminal.screen();
  report_reached(reached("IDLE:", bodies), bodies.size());
  expect_nothing_left(pelkery() / "project");
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The median and the largest of `ms`, as the test prints them.
std::string p50_and_max(std::vector<std::int64_t> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  return "p50 " + std::to_string(ms[ms.size() / 2]) + " ms, max " + std::to_string(ms.back()) + " ms";
}

// 50 messages sent one after the other to an idle session: the plugin's monitor tells of them, the
// agent reads them all. Printed: from each send to the model being shown a watch line after it, and
// to the model being shown its body.
TEST_F(TerminalSession, BurstOfFiftyToAnIdleSession) {
  const Terminal& terminal = begin("BURST:");
  if (HasFailure()) return;

  std::vector<Body> burst;
  std::vector<std::int64_t> sent_at;
  for (int i = 1; i <= 50; ++i) {
    burst.push_back({"bob", "burst " + std::to_string(i) + " of 50"});
    sent_at.push_back(now_ms());
    send_all("project", {burst.back()});
  }
  EXPECT_TRUE(testkit::eventually([&] { return reached("BURST:", burst, false) == burst.size(); }, 180s, 200ms))
      << terminal.screen();
  report_reached(reached("BURST:", burst), burst.size());

  std::vector<std::int64_t> to_line, to_body;
  const std::vector<json> log = exchanges();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    std::optional<std::int64_t> line, body;
    for (const json& exchange : log) {
      if (exchange["conversation"] != "BURST:" || exchange["at"].get<std::int64_t>() < sent_at[i]) continue;
      for (const json& item : exchange["shown"]) {
        const std::int64_t after = exchange["at"].get<std::int64_t>() - sent_at[i];
        if (!line && item["kind"] == "event") line = after;
        if (!body && item["kind"] == "result" &&
            item["text"].get<std::string>().find("| " + burst[i].bytes + "\n") != std::string::npos) {
          body = after;
        }
      }
    }
    if (line) to_line.push_back(*line);
    if (body) to_body.push_back(*body);
  }
  std::cout << "idle, plugin monitor: send to line " << p50_and_max(to_line) << "; send to body "
            << p50_and_max(to_body) << std::endl;
  EXPECT_EQ(to_body.size(), burst.size()) << "every body was shown after it was sent";
  expect_nothing_left(pelkery() / "project");
}

}  // namespace
}  // namespace host_testing
