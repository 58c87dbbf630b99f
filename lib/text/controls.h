// Text from outside (a message, a record, a file name) made safe to show to a person at a terminal
// or to a model: nothing in it can move a cursor, set a title, clear a screen or fill a clipboard.
// The controls that a terminal acts on are shown in one visible form, `\xNN` (two lower-case hex
// digits): C0 controls other than line feed and tab, DEL, and C1 controls, whether they come as
// the characters U+0080 to U+009F or as raw bytes 0x80 to 0x9F (the C1 form of 8-bit terminals).
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether a terminal acts on code point `c` rather than printing it: C0 but line feed and tab,
// DEL, C1.
inline bool is_terminal_control(char32_t c) { return (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7f && c < 0xa0); }

struct Visible {
  std::string text;       // valid UTF-8 without a terminal control
  bool replaced = false;  // an invalid UTF-8 sequence became U+FFFD
  bool controls = false;  // a control was shown as \xNN
};

// `bytes` as text to show: each control as \xNN, a lone byte 0x80 to 0x9F as \xNN too, and every
// other invalid UTF-8 sequence as one U+FFFD (see lossy_utf8). Line feeds and tabs stay.
Visible visible(std::string_view bytes);

// The same, for when only the text is wanted.
inline std::string visible_text(std::string_view bytes) { return visible(bytes).text; }

// A JSON text (valid UTF-8, as a JSON library writes it) with DEL and U+0080 to U+009F inside its
// strings escaped as \u007f, \u0080 ...: the same JSON value, with no terminal control left raw.
// JSON's own escaping covers C0 already.
std::string escape_json_controls(std::string json);

}  // namespace text
