/*
 * Rewrites terminal controls as printable escapes, in two forms. visible takes arbitrary bytes,
 * steps through them one UTF-8 sequence at a time and records in its flags what it had to alter.
 * escape_json_controls relies on its input being valid UTF-8 and searches it bytewise, copying
 * nothing until it meets a control.
 */
#include "text/controls.h"

#include "text/utf8.h"

namespace text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes two digits, so `value` has to be below 0x100.
void append_hex(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

}  // namespace

Visible visible(std::string_view bytes) {
  Visible shown;
  shown.text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Printable ASCII is nearly all of it: no call per byte.
    if (byte >= 0x20 && byte < 0x7f) {
      shown.text += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      if (is_terminal_control(byte)) {
        append_hex(shown.text, "\\x", byte);
        shown.controls = true;
      } else {
        shown.text += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const Utf8Sequence sequence = next_utf8_sequence(bytes.substr(i));
    // A valid sequence that starts at 0x80 or above has at least two bytes, so reading i + 1 stays
    // in range.
    if (sequence.valid) {
      // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (byte == 0xc2 && second < 0xa0) {
        append_hex(shown.text, "\\x", second);
        shown.controls = true;
      } else {
        shown.text.append(bytes.substr(i, sequence.length));
      }
    } else if (sequence.length == 1 && byte < 0xa0) {
      append_hex(shown.text, "\\x", byte);  // a raw C1 byte
      shown.controls = true;
    } else {
      shown.text += "\xEF\xBF\xBD";
      shown.replaced = true;
    }
    i += sequence.length;
  }
  return shown;
}

std::string escape_json_controls(std::string json) {
  auto c1_at = [&json](std::size_t at) {
    // In valid UTF-8 the byte C2 occurs only as a lead byte, so no character's tail can match.
    if (static_cast<unsigned char>(json[at]) != 0xc2 || at + 1 >= json.size()) return false;
    const auto second = static_cast<unsigned char>(json[at + 1]);
    return second >= 0x80 && second < 0xa0;
  };
  std::string out;
  for (std::size_t at = 0; at < json.size(); ++at) {
    const bool del = json[at] == 0x7f, c1 = !del && c1_at(at);
    if (!del && !c1) {
      // An empty `out` means no control has been met yet. A control at index 0 keeps this true, as
      // its escape is appended at once.
      if (!out.empty()) out += json[at];
      continue;
    }
    if (out.empty()) out.assign(json, 0, at);  // the first one: copy what came before
    if (del) {
      out += "\\u007f";
    } else {
      append_hex(out, "\\u00", static_cast<unsigned char>(json[++at]));
    }
  }
  return out.empty() ? json : out;
}

}  // namespace text
