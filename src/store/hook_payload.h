// The JSON object that the agent host writes to a hook's standard input. Only the keys pelk
// uses are looked at; the ids in it become path components, so they are validated here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk {

struct HookPayload {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
};

// Empty input (only whitespace) gives an empty payload. Throws pelk::Error (Usage) saying what
// is wrong: not JSON, not an object, a key that is not a string, an invalid id.
HookPayload parse_hook_payload(std::string_view text);

}  // namespace pelk
