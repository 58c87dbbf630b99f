#include "record.h"

#include "error.h"
#include "files.h"

namespace pelk {

namespace {

constexpr const char* kTextKeys[] = {"pelk_id", "mode", "started", "session_id", "state"};

}  // namespace

Record Record::parse(std::string_view text) {
  // Writing JSON back out recurses into it, so a record nested without end would crash every
  // command that rewrites or prints it; records are flat, other tools' keys nest a little.
  bool too_deep = false;
  auto depth_limit = [&too_deep](int depth, nlohmann::detail::parse_event_t, OrderedJson&) {
    too_deep = too_deep || depth > kMaxRecordDepth;
    return !too_deep;
  };
  OrderedJson json = OrderedJson::parse(text, depth_limit, /*allow_exceptions=*/false);
  if (too_deep) throw failure("nested deeper than " + std::to_string(kMaxRecordDepth) + " levels");
  if (json.is_discarded()) throw failure("not valid JSON");
  if (!json.is_object()) throw failure("not a JSON object");
  for (const char* key : kTextKeys) {
    auto it = json.find(key);
    if (it != json.end() && !it->is_string()) throw failure(std::string("'") + key + "' is not a string");
  }
  if (auto it = json.find("pid"); it != json.end() && !it->is_number_integer()) {
    throw failure("'pid' is not an integer");
  }
  Record record;
  record.json_ = std::move(json);
  return record;
}

std::string Record::text_field(const char* key) const {
  auto it = json_.find(key);
  return it != json_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> Record::pid() const {
  auto it = json_.find("pid");
  if (it == json_.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

void Record::set(std::string_view key, std::string value) { json_[std::string(key)] = std::move(value); }

void Record::set_pid(std::int64_t pid) { json_["pid"] = pid; }

std::string Record::dump() const {
  // Invalid UTF-8 from an old record must not make a rewrite throw.
  return json_.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Record Record::make(std::string_view id, std::int64_t pid, std::string_view mode,
                    std::string_view session_id, std::string_view state) {
  Record record;
  record.json_["pelk_id"] = id;
  record.json_["pid"] = pid;
  record.json_["mode"] = mode;
  record.json_["started"] = utc_now_rfc3339();
  record.json_["session_id"] = session_id;
  record.json_["state"] = state;
  return record;
}

}  // namespace pelk
