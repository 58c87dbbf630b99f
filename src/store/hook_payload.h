// The JSON object that the agent host writes to a hook's standard input. Only the keys pelk
// uses are looked at. The session id becomes a path component, so it is validated here; the
// rest is data that never names a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

struct HookPayload {
  std::optional<std::string> session_id;
  // The host's id of a sub-agent: free text, stored in a worker's record and compared, never a
  // path. An empty one counts as none.
  std::optional<std::string> agent_id;
  std::optional<std::string> source;  // SessionStart: startup, resume, clear, compact
  std::optional<std::string> reason;  // SessionEnd: clear, logout, prompt_input_exit, other
  std::optional<std::string> cwd;     // the session's working directory: its project, for live mode
};

// Longer text fields are refused: a record is no place for a host's essay. A path may be as long
// as the system allows one.
inline constexpr std::size_t kMaxPayloadText = 1024;
inline constexpr std::size_t kMaxPayloadPath = 4096;

// Empty input (only whitespace) gives an empty payload. Throws pelk::Error (Usage) saying what
// is wrong: not JSON, not an object, a key that is not a string, an invalid session id, a text
// field longer than kMaxPayloadText (kMaxPayloadPath for cwd).
HookPayload parse_hook_payload(std::string_view text);

}  // namespace pelk
