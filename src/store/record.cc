#include "store/record.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "store/error.h"
#include "store/files.h"

namespace pelk {

namespace {

// The top-level keys a Record answers for: its text keys in the order of Record::TextKey, then
// the pid. The first five must hold strings when present; agent_id may hold anything.
constexpr std::string_view kFieldNames[] = {"pelk_id", "mode", "started", "session_id", "state", "agent_id", "pid"};
constexpr std::size_t kCheckedTextKeys = 5;
constexpr std::size_t kPidField = 6;

// Stops a SAX handler at the first value, key or container that sits deeper than
// kMaxRecordDepth, the limit nlohmann's callback parser applied, without that parser's cost
// per value (a listing reads records by the hundred).
template <typename Handler>
class DepthLimited : public Handler {
 public:
  using Handler::Handler;
  bool too_deep() const { return too_deep_; }

  bool null() { return fits() && Handler::null(); }
  bool boolean(bool value) { return fits() && Handler::boolean(value); }
  bool number_integer(OrderedJson::number_integer_t value) { return fits() && Handler::number_integer(value); }
  bool number_unsigned(OrderedJson::number_unsigned_t value) { return fits() && Handler::number_unsigned(value); }
  bool number_float(OrderedJson::number_float_t value, const OrderedJson::string_t& text) {
    return fits() && Handler::number_float(value, text);
  }
  bool string(OrderedJson::string_t& value) { return fits() && Handler::string(value); }
  bool binary(OrderedJson::binary_t& value) { return fits() && Handler::binary(value); }
  bool key(OrderedJson::string_t& value) { return fits() && Handler::key(value); }
  bool start_object(std::size_t size) { return fits() && (++depth_, Handler::start_object(size)); }
  bool end_object() { return --depth_, Handler::end_object(); }
  bool start_array(std::size_t size) { return fits() && (++depth_, Handler::start_array(size)); }
  bool end_array() { return --depth_, Handler::end_array(); }

 private:
  bool fits() {
    too_deep_ = too_deep_ || depth_ > Record::kMaxRecordDepth;
    return !too_deep_;
  }
  int depth_ = 0;  // containers open around the next event
  bool too_deep_ = false;
};

// The last value of one of kFieldNames at the top level; the last, as the tree keeps the last
// of duplicate keys.
struct Seen {
  enum class Kind : unsigned char { Absent, Text, Integer, Other };
  Kind kind = Kind::Absent;
  std::string text;                     // Kind::Text
  std::optional<std::int64_t> integer;  // Kind::Integer; empty beyond the signed range
};

// Reads the whole text as the tree builder does, but keeps only the values of kFieldNames.
class FieldReader {
 public:
  bool is_object() const { return object_; }
  Seen& seen(std::size_t field) { return seen_[field]; }

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(OrderedJson::number_integer_t value) { return integer(value); }
  bool number_unsigned(OrderedJson::number_unsigned_t value) {
    return integer(value <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional(static_cast<std::int64_t>(value))
                                                                  : std::nullopt);
  }
  bool number_float(OrderedJson::number_float_t, const OrderedJson::string_t&) { return other(); }
  bool string(OrderedJson::string_t& value) {
    if (Seen* seen = take()) {
      seen->kind = Seen::Kind::Text;
      seen->text = value;
    }
    return true;
  }
  bool binary(OrderedJson::binary_t&) { return other(); }
  bool key(OrderedJson::string_t& name) {
    if (depth_ == 1) {
      target_ = nullptr;
      for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
        if (name == kFieldNames[i]) target_ = &seen_[i];
      }
    }
    return true;
  }
  bool start_object(std::size_t) {
    object_ = object_ || depth_ == 0;
    return open();
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the value now starting goes: somewhere only when it belongs to a wanted top-level key.
  Seen* take() { return depth_ == 1 ? std::exchange(target_, nullptr) : nullptr; }
  bool other() {
    if (Seen* seen = take()) seen->kind = Seen::Kind::Other;
    return true;
  }
  bool open() {
    other();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool integer(std::optional<std::int64_t> value) {
    if (Seen* seen = take()) {
      seen->kind = Seen::Kind::Integer;
      seen->integer = value;
    }
    return true;
  }

  Seen seen_[std::size(kFieldNames)];
  Seen* target_ = nullptr;
  int depth_ = 0;
  bool object_ = false;
};

}  // namespace

Record Record::parse(std::string_view text) { return parse(std::string(text)); }

Record Record::parse(std::string&& text) {
  static_assert(std::size(kFieldNames) == kTextKeyCount + 1 && kPidField == kTextKeyCount);
  Record record;
  DepthLimited<FieldReader> reader;
  // Writing JSON back out recurses into it, so a record nested without end would crash every
  // command that rewrites or prints it; records are flat, other tools' keys nest a little.
  bool parsed = OrderedJson::sax_parse(text.data(), text.data() + text.size(), &reader);
  if (reader.too_deep()) throw failure("nested deeper than " + std::to_string(kMaxRecordDepth) + " levels");
  if (!parsed) throw failure("not valid JSON");
  if (!reader.is_object()) throw failure("not a JSON object");
  for (std::size_t i = 0; i < kCheckedTextKeys; ++i) {
    Seen::Kind kind = reader.seen(i).kind;
    if (kind != Seen::Kind::Absent && kind != Seen::Kind::Text) {
      throw failure("'" + std::string(kFieldNames[i]) + "' is not a string");
    }
  }
  const Seen& pid = reader.seen(kPidField);
  if (pid.kind != Seen::Kind::Absent && pid.kind != Seen::Kind::Integer) throw failure("'pid' is not an integer");
  for (std::size_t i = 0; i < kTextKeyCount; ++i) {
    if (reader.seen(i).kind == Seen::Kind::Text) record.text_[i] = std::move(reader.seen(i).text);
  }
  record.pid_ = pid.integer;
  record.source_ = std::move(text);
  record.json_.reset();
  return record;
}

const OrderedJson& Record::json() const {
  if (!json_) {
    OrderedJson json;
    DepthLimited<nlohmann::detail::json_sax_dom_parser<OrderedJson>> reader(json, /*allow_exceptions_=*/false);
    if (!OrderedJson::sax_parse(source_.data(), source_.data() + source_.size(), &reader)) {
      throw failure("a record that parsed once does not parse again");  // cannot happen: source_ is that text
    }
    json_ = std::move(json);
  }
  return *json_;
}

OrderedJson& Record::tree() {
  json();
  source_.clear();
  return *json_;
}

void Record::set(std::string_view key, std::string value) {
  for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (key != kFieldNames[i]) continue;
    if (i == kPidField) {
      pid_.reset();
    } else {
      text_[i] = value;
    }
  }
  tree()[std::string(key)] = std::move(value);
}

void Record::set_pid(std::int64_t pid) {
  pid_ = pid;
  tree()["pid"] = pid;
}

std::string Record::dump() const {
  // Invalid UTF-8 from an old record must not make a rewrite throw.
  return json().dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Record Record::make(std::string_view id, std::int64_t pid, std::string_view mode, std::string_view session_id,
                    std::string_view state) {
  Record record;
  record.set("pelk_id", std::string(id));
  record.set_pid(pid);
  record.set("mode", std::string(mode));
  record.set("started", utc_now_rfc3339());
  record.set("session_id", std::string(session_id));
  record.set("state", std::string(state));
  return record;
}

}  // namespace pelk
