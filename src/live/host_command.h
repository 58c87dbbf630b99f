// How the runner starts the agent host for a Psyche: its stream-json mode, the filled template
// as the system prompt, the state root as the working directory, nothing kept on disk, and the
// tools Read, Write and Edit, where writing is allowed for the Psyche's own save file alone and
// anything else is refused without a prompt. No settings file is loaded: hooks (pelk's own
// included) would run in the Psyche's session, and a user's permission rules or default mode
// could widen what it may write. The Self's project is added as a directory it may read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::live {

namespace fs = std::filesystem;

// Without PELK_AGENT_HOST the host is `claude`, looked up on the PATH.
inline constexpr std::string_view kDefaultAgentHost = "claude";
inline constexpr std::string_view kInstallHint =
    "install the agent host (npm install -g @anthropic-ai/claude-code) or name it with PELK_AGENT_HOST=<path>";

struct HostCommand {
  std::string program;
  std::string self_id;
  std::string system_prompt;
  std::optional<fs::path> project_dir;
};

// The host's arguments, after its program.
std::vector<std::string> host_arguments(const HostCommand& command);

// The command line as a person reads it: the system prompt shown by its size only.
std::string describe_host_command(const HostCommand& command);

// The environment the host gets: `inherited` (KEY=VALUE entries) without what ties it to the
// session that started it (PELK_SESSION_ID, CLAUDE_PID, CLAUDECODE, the session's CLAUDE_CODE_*
// variables, ...). What reaches the model service (ANTHROPIC_*, the provider's CLAUDE_CODE_USE_*,
// an OAuth token), PATH, HOME and the rest stay.
std::vector<std::string> host_environment(const std::vector<std::string>& inherited);

}  // namespace pelk::live
