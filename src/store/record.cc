#include "record.h"

#include "error.h"
#include "files.h"

namespace pelk {

namespace {

constexpr const char* kTextKeys[] = {"pelk_id", "mode", "started", "session_id", "state"};

// nlohmann's DOM builder, stopped at the first value, key or container that sits deeper than
// kMaxRecordDepth: the limit its callback parser applied, without that parser's cost per value
// (a listing reads records by the hundred; the callback parser cost 18,000 instructions for one).
class DepthLimitedParser : public nlohmann::detail::json_sax_dom_parser<OrderedJson> {
  using Base = nlohmann::detail::json_sax_dom_parser<OrderedJson>;

 public:
  explicit DepthLimitedParser(OrderedJson& result) : Base(result, /*allow_exceptions_=*/false) {}
  bool too_deep() const { return too_deep_; }

  bool null() { return fits() && Base::null(); }
  bool boolean(bool value) { return fits() && Base::boolean(value); }
  bool number_integer(OrderedJson::number_integer_t value) { return fits() && Base::number_integer(value); }
  bool number_unsigned(OrderedJson::number_unsigned_t value) { return fits() && Base::number_unsigned(value); }
  bool number_float(OrderedJson::number_float_t value, const OrderedJson::string_t& text) {
    return fits() && Base::number_float(value, text);
  }
  bool string(OrderedJson::string_t& value) { return fits() && Base::string(value); }
  bool binary(OrderedJson::binary_t& value) { return fits() && Base::binary(value); }
  bool key(OrderedJson::string_t& value) { return fits() && Base::key(value); }
  bool start_object(std::size_t size) { return fits() && (++depth_, Base::start_object(size)); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool start_array(std::size_t size) { return fits() && (++depth_, Base::start_array(size)); }
  bool end_array() { return --depth_, Base::end_array(); }

 private:
  bool fits() {
    too_deep_ = too_deep_ || depth_ > Record::kMaxRecordDepth;
    return !too_deep_;
  }
  int depth_ = 0;  // containers open around the next event
  bool too_deep_ = false;
};

}  // namespace

Record Record::parse(std::string_view text) {
  // Writing JSON back out recurses into it, so a record nested without end would crash every
  // command that rewrites or prints it; records are flat, other tools' keys nest a little.
  OrderedJson json;
  DepthLimitedParser parser(json);
  bool parsed = OrderedJson::sax_parse(text.begin(), text.end(), &parser);
  if (parser.too_deep()) throw failure("nested deeper than " + std::to_string(kMaxRecordDepth) + " levels");
  if (!parsed) throw failure("not valid JSON");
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
