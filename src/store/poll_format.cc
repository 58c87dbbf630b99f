/*
 * Turns a claimed message into the exact bytes a poller writes out. format_message picks the form:
 * plain text, one JSON line, or the frame made by framed_message. The JSON form carries the body
 * as text or, through base64, as encoded bytes. Nothing here touches the disk or keeps state.
 */
#include "store/poll_format.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "store/frame.h"
#include "text/controls.h"

namespace pelk {

std::string_view message_id(std::string_view name) {
  for (std::string_view suffix : {kNormalSuffix, kDeferredSuffix}) {
    // The name must be longer than the suffix, so a bare suffix comes back whole rather than as an
    // empty id. The result is a view into `name` and lives no longer than its characters.
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

std::string poll_output(const Message& message) {
  std::string text = "__REPLY_TO__:" + message.header.from + "\n";
  text.reserve(text.size() + message.body.size() + 1);
  text += message.body;
  // The empty check comes first because back() on an empty string is undefined.
  if (message.body.empty() || message.body.back() != '\n') text += '\n';
  return text;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the neighbouring bits of `v`.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61, 47, or "Zm9v".
    std::uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, padded with zero bits: "f" gives "Zg==", "fo" gives "Zm8=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = s[i] << 16;
    if (rest == 2) v |= s[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string poll_output_jsonl(std::string_view id, const Message& message, bool deferred) {
  // Ordered, so the keys come out in the order they are added here.
  nlohmann::ordered_json line;
  line["id"] = std::string(id);
  line["from"] = message.header.from;
  line["time"] = message.header.sent;
  line["deferred"] = deferred;
  // Replacing bad bytes, as the dump below does, would alter the body, so one that is not UTF-8
  // goes out as base64.
  if (is_valid_utf8(message.body)) {
    line["body"] = message.body;
  } else {
    line["body_base64"] = base64(message.body);
  }
  // The header's fields come from a file anyone with access could have written: never throw on
  // them, replace what is not UTF-8.
  std::string text = text::escape_json_controls(line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  text += '\n';
  return text;
}

std::string format_message(PollFormat format, std::string_view id, const Message& message, bool deferred) {
  switch (format) {
    case PollFormat::Jsonl:
      return poll_output_jsonl(id, message, deferred);
    case PollFormat::Framed:
      return framed_message(id, message, deferred);
    case PollFormat::Text:
      break;
  }
  return poll_output(message);
}

}  // namespace pelk
