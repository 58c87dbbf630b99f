// The host in its interactive terminal, as people run it: tmux, the plugin loaded with
// --plugin-dir, the stand-in model. The plugin's monitor hears for the agent; a case is judged at
// what the stand-in was shown, never at what pelk printed.
#include "host/terminal.h"

#include <chrono>
#include <fstream>
#include <map>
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

  Terminal open_terminal(const std::vector<std::string>& options) const {
    std::vector<std::string> command = {HOST_CLAUDE};
    command.insert(command.end(), options.begin(), options.end());
    return Terminal(home().parent_path() / "tmux.sock", command, project(), stand_in_environment());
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
};

TEST_F(TerminalSession, IdleSessionHeard) {
  const ReadmeSetup setup = readme_setup();
  ASSERT_FALSE(setup.command.empty()) << "the README's host section names no claude command line";
  ASSERT_TRUE(setup.settings.contains("permissions")) << "the README's host section gives no settings";
  set_up_home(setup);
  serve(json::array({conversation("IDLE:", {say("Ready.")}, hearing("project"))}));
  Terminal terminal = open_terminal(setup.command);
  ASSERT_TRUE(terminal.wait_for("\u276f", 120)) << terminal.screen();
  terminal.type("IDLE: wait");
  ASSERT_TRUE(testkit::eventually([&] { return !shown("IDLE:").empty(); }, 120s, 200ms)) << terminal.screen();
  ASSERT_TRUE(heard_at("project", 60)) << "the plugin's monitor listens at the session's perch\n"
                                       << pelk({"list", "--all", "--verbose"}).stderr_bytes << terminal.screen();

  const std::vector<Body> bodies = varied("bob", "idle");
  send_all("project", bodies);
  const bool read = testkit::eventually([&] { return reached("IDLE:", bodies, false) == bodies.size(); }, 120s, 200ms);
  EXPECT_TRUE(read) << terminal.screen();
  report_reached(reached("IDLE:", bodies), bodies.size());
  expect_nothing_left(pelkery() / "project");
}

}  // namespace
}  // namespace host_testing
