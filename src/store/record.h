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
  // The same, keeping `text` rather than a copy for when the whole record is asked for.
  static Record parse(std::string&& text);
  // Else a literal would fit both of the above equally well.
  static Record parse(const char* text) { return parse(std::string_view(text)); }

  std::string pelk_id() const { return text_[kPelkId]; }
  std::string mode() const { return text_[kMode]; }
  std::string started() const { return text_[kStarted]; }
  std::string session_id() const { return text_[kSessionId]; }
  std::string state() const { return text_[kState]; }
  // Unlike the keys above, a record may hold any value here: one that is not a string reads as "".
  std::string agent_id() const { return text_[kAgentId]; }
  // The pid as written, if it is an integer; whether it may be checked is for liveness to say.
  std::optional<std::int64_t> pid() const { return pid_; }

  void set(std::string_view key, std::string value);
  void set_pid(std::int64_t pid);

  // Compact, no trailing newline; a new record gets the keys in the order
  // pelk_id, pid, mode, started, session_id, state.
  std::string dump() const;
  // The whole record. A parsed record is read for a few keys far more often than whole, so its
  // tree is built on the first call (not safe to race with another call on the same record).
  const OrderedJson& json() const;

  static Record make(std::string_view id, std::int64_t pid, std::string_view mode, std::string_view session_id,
                     std::string_view state);

 private:
  enum TextKey { kPelkId, kMode, kStarted, kSessionId, kState, kAgentId, kTextKeyCount };
  OrderedJson& tree();

  // The keys the accessors answer for, kept beside the tree and updated with it.
  std::string text_[kTextKeyCount];
  std::optional<std::int64_t> pid_;
  // The text parsed, while the tree is not yet built from it.
  std::string source_;
  mutable std::optional<OrderedJson> json_ = OrderedJson::object();
};

}  // namespace pelk
