/*
 * Turns a machine's presence into JSON and back. Encoding trusts its input, while parsing checks
 * each field it uses and gives up on the whole value at the first that is wrong, without throwing
 * on malformed JSON.
 */
#include "bridge/presence_value.h"

#include <nlohmann/json.hpp>

#include "bridge/wire.h"
#include "store/ids.h"

namespace pelk::bridge {

std::string encode_presence(const RemoteMachine& machine) {
  // Starts as an array, so that a machine without perches is written as [] and not null, which
  // parse_presence would refuse.
  nlohmann::ordered_json perches = nlohmann::ordered_json::array();
  for (const RemotePerch& perch : machine.perches) perches.push_back({{"id", perch.id}, {"state", perch.state}});
  return nlohmann::ordered_json{{"machine", machine.machine}, {"updated", machine.updated}, {"perches", perches}}
      .dump();
}

std::optional<RemoteMachine> parse_presence(std::string_view key, std::string_view value) {
  nlohmann::json doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // A missing field and one that is not a string both come back as std::nullopt; get on another
  // type would throw.
  auto text = [&doc](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> machine = text("machine"), updated = text("updated");
  auto perches = doc.find("perches");
  // The name inside must equal the key, so a value stored under one machine's key cannot speak for
  // another.
  if (!machine || *machine != key || !is_valid_id(*machine) || !updated || !is_rfc3339_utc(*updated) ||
      perches == doc.end() || !perches->is_array()) {
    return std::nullopt;
  }
  RemoteMachine result{*machine, *updated, {}};
  for (const nlohmann::json& perch : *perches) {
    // One bad perch rejects the machine's whole value, so no partial list is shown as if complete.
    if (!perch.is_object()) return std::nullopt;
    auto id = perch.find("id"), state = perch.find("state");
    if (id == perch.end() || !id->is_string() || !is_valid_id(id->get<std::string>()) || state == perch.end() ||
        !state->is_string()) {
      return std::nullopt;
    }
    const std::string kind = state->get<std::string>();
    if (kind != "listening" && kind != "alive" && kind != "offline") return std::nullopt;
    result.perches.push_back({id->get<std::string>(), kind});
  }
  return result;
}

}  // namespace pelk::bridge
