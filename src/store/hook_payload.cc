#include "hook_payload.h"

#include <nlohmann/json.hpp>

#include "error.h"
#include "ids.h"

namespace pelk {

namespace {

std::optional<std::string> id_field(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw usage_error(std::string("hook payload: '") + key + "' is not a string");
  std::string value = it->get<std::string>();
  validate_id(value, std::string("hook payload ") + key);
  return value;
}

}  // namespace

HookPayload parse_hook_payload(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) throw usage_error("hook payload is not valid JSON");
  if (!json.is_object()) throw usage_error("hook payload is not a JSON object");
  return HookPayload{id_field(json, "session_id"), id_field(json, "agent_id")};
}

}  // namespace pelk
