/*
 * Turns the text a host writes to a hook into a HookPayload, or throws a usage error. The text is
 * parsed and checked to be an object, each key then goes through text_field, and last come the
 * checks that concern a single key.
 */
#include "store/hook_payload.h"

#include <nlohmann/json.hpp>

#include "store/error.h"
#include "store/ids.h"

namespace pelk {

namespace {

std::optional<std::string> text_field(const nlohmann::json& json, const char* key,
                                      std::size_t longest = kMaxPayloadText) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw usage_error(std::string("hook payload: '") + key + "' is not a string");
  std::string value = it->get<std::string>();
  if (value.size() > longest) {
    throw usage_error(std::string("hook payload: '") + key + "' is longer than " + std::to_string(longest) + " bytes");
  }
  return value;
}

}  // namespace

HookPayload parse_hook_payload(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) throw usage_error("hook payload is not valid JSON");
  if (!json.is_object()) throw usage_error("hook payload is not a JSON object");
  HookPayload payload{text_field(json, "session_id"), text_field(json, "agent_id"), text_field(json, "source"),
                      text_field(json, "reason"), text_field(json, "cwd", kMaxPayloadPath)};
  // This comes after text_field's limit, so an id of 300 characters passes there and fails here.
  if (payload.session_id) validate_id(*payload.session_id, "hook payload session_id");
  if (payload.agent_id && payload.agent_id->empty()) payload.agent_id.reset();
  return payload;
}

}  // namespace pelk
