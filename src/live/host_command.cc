/*
 * Builds what is needed to launch the agent host: its arguments, a readable form of the command
 * line, and an environment without the variables that tie it to the session it was started from.
 * The readable form is made from the same argument list as the launch, so the two cannot drift
 * apart.
 */
#include "live/host_command.h"

#include <array>

namespace pelk::live {

std::vector<std::string> host_arguments(const HostCommand& command) {
  // One relative path serves both allow rules below, so Write and Edit are allowed for the same
  // file, that of this self_id.
  const std::string save_file = "agents/" + command.self_id + "/live_context.md";
  std::vector<std::string> args = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--system-prompt",
                                   command.system_prompt,
                                   "--no-session-persistence",
                                   "--tools",
                                   "Read,Write,Edit",
                                   "--allowedTools",
                                   "Write(" + save_file + ")",
                                   "Edit(" + save_file + ")",
                                   "--permission-prompts",
                                   "none",
                                   "--setting-sources",
                                   "",
                                   "--strict-mcp-config"};
  if (command.project_dir) {
    args.push_back("--add-dir");
    args.push_back(command.project_dir->string());
  }
  return args;
}

// The prompt is shown as its size only, since the whole text would bury the rest of the line.
// Arguments that are empty or hold blanks, quotes or parentheses are put in quotes, as happens to
// "Write(agents/...)".
std::string describe_host_command(const HostCommand& command) {
  std::string line = command.program;
  bool prompt = false;
  for (const std::string& arg : host_arguments(command)) {
    line += " ";
    if (prompt) {
      line += "<the filled template, " + std::to_string(arg.size()) + " bytes>";
    } else if (arg.empty() || arg.find_first_of(" \t\"'()") != std::string::npos) {
      line += "\"" + arg + "\"";
    } else {
      line += arg;
    }
    // Set at the end of the pass, so it applies to the argument after the flag.
    prompt = arg == "--system-prompt";
  }
  return line;
}

namespace {

// Names are judged in two steps: the fixed list by exact match, then everything starting with
// CLAUDE_CODE_ except the kept prefixes. CLAUDECODE has no underscore and so has to be in the
// list.
bool ties_to_session(std::string_view name) {
  constexpr std::array<std::string_view, 8> kSessionVariables = {
      "PELK_SESSION_ID", "PELK_PARENT_ID",     "CLAUDE_PID",         "CLAUDECODE",
      "CLAUDE_ENV_FILE", "CLAUDE_PROJECT_DIR", "CLAUDE_PLUGIN_ROOT", "CLAUDE_PLUGIN_DATA"};
  for (std::string_view variable : kSessionVariables) {
    if (name == variable) return true;
  }
  if (!name.starts_with("CLAUDE_CODE_")) return false;
  // What the user set to reach the model service and to keep the host quiet stays; the rest
  // (the session's id, entry point, messaging socket and token, ...) belongs to the Self's host.
  constexpr std::array<std::string_view, 4> kKept = {"CLAUDE_CODE_USE_", "CLAUDE_CODE_SKIP_", "CLAUDE_CODE_DISABLE_",
                                                     "CLAUDE_CODE_OAUTH_TOKEN"};
  for (std::string_view kept : kKept) {
    // A prefix is enough: a name like CLAUDE_CODE_USE_X stays, while CLAUDE_CODE_X falls through
    // and is removed.
    if (name.starts_with(kept)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> host_environment(const std::vector<std::string>& inherited) {
  std::vector<std::string> kept;
  for (const std::string& entry : inherited) {
    // The name ends at the first "=", so a value may contain more of them. An entry without one is
    // taken whole as the name.
    if (!ties_to_session(std::string_view(entry).substr(0, entry.find('=')))) kept.push_back(entry);
  }
  return kept;
}

}  // namespace pelk::live
