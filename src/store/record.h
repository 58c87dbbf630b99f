// The perch record, info.json: one compact JSON object. Read by key whatever the order;
// unknown keys are kept on rewrite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelk {

using OrderedJson = nlohmann::ordered_json;

// The values of a record's "state" that pelk writes and reads; other tools may write others.
inline constexpr std::string_view kStateListener = "listener";  // a top-level perch set up
inline constexpr std::string_view kStateWorking = "working";    // a worker perch
inline constexpr std::string_view kStateStopped = "stopped";    // taken out of service
// The record's "mode": the one pelk writes.
inline constexpr std::string_view kModeListen = "listen";

class Record {
 public:
  Record() = default;

  static constexpr int kMaxRecordDepth = 64;

  // Throws pelk::Error (Failure) describing what is wrong: not JSON, nested deeper than
  // kMaxRecordDepth, not an object, a key of the wrong type.
  static Record parse(std::string_view text);

  std::string pelk_id() const { return text_field("pelk_id"); }
  std::string mode() const { return text_field("mode"); }
  std::string started() const { return text_field("started"); }
  std::string session_id() const { return text_field("session_id"); }
  std::string state() const { return text_field("state"); }
  std::string agent_id() const { return text_field("agent_id"); }
  // The pid as written, if it is an integer; whether it may be checked is for liveness to say.
  std::optional<std::int64_t> pid() const;

  void set(std::string_view key, std::string value);
  void set_pid(std::int64_t pid);

  // Compact, no trailing newline; a new record gets the keys in the order
  // pelk_id, pid, mode, started, session_id, state.
  std::string dump() const;
  const OrderedJson& json() const { return json_; }

  static Record make(std::string_view id, std::int64_t pid, std::string_view mode,
                     std::string_view session_id, std::string_view state);

 private:
  std::string text_field(const char* key) const;
  OrderedJson json_ = OrderedJson::object();
};

}  // namespace pelk
