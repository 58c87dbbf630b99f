/*
 * Checks the argument list and the environment meant for the agent host, without starting one. The
 * first test finds options by their place in the vector, since an option and its values are
 * separate entries and only their order ties them together. The second lists the entries to keep
 * first, so that the expected result is a prefix of the input.
 */
#include "live/host_command.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace pelk::live {
namespace {

// Gives the n arguments right after the first occurrence of `flag`, or an empty vector when the
// flag is missing or fewer than n follow it. The distance to the end includes the flag itself,
// hence `<=`: a flag in last place with n = 1 has distance 1 and gives nothing.
std::vector<std::string> after(const std::vector<std::string>& args, const std::string& flag, std::size_t n) {
  auto at = std::find(args.begin(), args.end(), flag);
  if (at == args.end() || args.end() - at <= static_cast<long>(n)) return {};
  return std::vector<std::string>(at + 1, at + 1 + static_cast<long>(n));
}

TEST(HostCommand, StreamJsonWithThePromptAndOneWritableFile) {
  const HostCommand command{"claude", "lead", "You are lead-psyche.", fs::path("/home/u/proj")};
  const std::vector<std::string> args = host_arguments(command);
  for (const char* flag : {"-p", "--verbose", "--no-session-persistence", "--strict-mcp-config"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag;
  }
  EXPECT_EQ(after(args, "--input-format", 1), std::vector<std::string>{"stream-json"});
  EXPECT_EQ(after(args, "--output-format", 1), std::vector<std::string>{"stream-json"});
  EXPECT_EQ(after(args, "--system-prompt", 1), std::vector<std::string>{"You are lead-psyche."});
  EXPECT_EQ(after(args, "--tools", 1), std::vector<std::string>{"Read,Write,Edit"});
  // Three values are taken for two rules: the third shows that no further rule follows them.
  EXPECT_EQ(after(args, "--allowedTools", 3),
            (std::vector<std::string>{"Write(agents/lead/live_context.md)", "Edit(agents/lead/live_context.md)",
                                      "--permission-prompts"}))
      << "the rules end where the next option begins";
  EXPECT_EQ(after(args, "--permission-prompts", 1), std::vector<std::string>{"none"});
  EXPECT_EQ(after(args, "--setting-sources", 1), std::vector<std::string>{""})
      << "no settings file: no hooks, no rules";
  EXPECT_EQ(after(args, "--add-dir", 1), std::vector<std::string>{"/home/u/proj"});
  EXPECT_EQ(std::count(args.begin(), args.end(), "--add-dir"), 1);

  const std::vector<std::string> without = host_arguments({"claude", "lead", "p", std::nullopt});
  EXPECT_EQ(std::find(without.begin(), without.end(), "--add-dir"), without.end());

  // A prompt of one repeated letter makes a leak easy to find: a run of three would mean that its
  // text was shown.
  const std::string shown = describe_host_command({"claude", "lead", std::string(5000, 'p'), std::nullopt});
  EXPECT_NE(shown.find("--system-prompt <the filled template, 5000 bytes>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("--setting-sources \"\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("ppp"), std::string::npos);
}

TEST(HostCommand, TheHostsEnvironmentLosesWhatTiesItToTheSelfsSession) {
  const std::vector<std::string> inherited = {
      "PATH=/usr/bin", "HOME=/home/u", "QEV_HOME=/q", "LANG=C.UTF-8", "ANTHROPIC_BASE_URL=http://127.0.0.1:9",
      "ANTHROPIC_API_KEY=k", "CLAUDE_CODE_USE_BEDROCK=1", "CLAUDE_CODE_OAUTH_TOKEN=t",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "CLAUDE_CODE_SKIP_BEDROCK_AUTH=1", "PELK_AGENT_HOST=/opt/claude",
      // the Self's session:
      "PELK_SESSION_ID=s1", "PELK_PARENT_ID=p", "CLAUDE_PID=42", "CLAUDECODE=1", "CLAUDE_ENV_FILE=/e",
      "CLAUDE_PROJECT_DIR=/w", "CLAUDE_PLUGIN_ROOT=/p", "CLAUDE_CODE_SESSION_ID=x", "CLAUDE_CODE_ENTRYPOINT=sdk-cli",
      "CLAUDE_CODE_CHILD_SESSION=1", "CLAUDE_CODE_EXECPATH=/x", "CLAUDE_CODE_MESSAGING_SOCKET=/s",
      "CLAUDE_CODE_MESSAGING_TOKEN=t", "CLAUDE_CODE_SOMETHING_NEW=1"};
  const std::vector<std::string> kept = host_environment(inherited);
  // The first 11 entries must come back unchanged and in order, so an entry added to that group
  // changes this count. CLAUDE_CODE_SOMETHING_NEW shows that an unfamiliar CLAUDE_CODE_* name is
  // expected to be dropped.
  EXPECT_EQ(kept, std::vector<std::string>(inherited.begin(), inherited.begin() + 11));
}

}  // namespace
}  // namespace pelk::live
