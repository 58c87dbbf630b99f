// How a handed-out message is written for its reader: the plain text form that agents and people
// read, and one JSON object a line for scripts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/message.h"
#include "text/utf8.h"

namespace pelk {

enum class PollFormat {
  Text,   // "__REPLY_TO__:<from>", a line feed, the body, a line feed unless the body ends in one
  Jsonl,  // one JSON object a line: id, from, time, deferred, body (or body_base64)
};

// What one message looks like on the output: "__REPLY_TO__:<from>", a line feed, the body,
// and a line feed unless the body ends in one.
std::string poll_output(const Message& message);

// The same message as one line of JSON (line feed included): {"id","from","time","deferred",
// "body"} with the body as text when it is valid UTF-8, else "body_base64" instead of "body".
std::string poll_output_jsonl(std::string_view id, const Message& message, bool deferred);

// The message in `format`; `id` and `deferred` come from its file name.
std::string format_message(PollFormat format, std::string_view id, const Message& message, bool deferred);

// The line before a message in `pelk read`'s text output, line feed included:
//   --- pelk message 1 of 3 | from: alice | sent: <time> | id: <id> | 12 bytes ---
// with "| deferred" before the size of a deferred message, "| not UTF-8: ..." after the size of a
// body shown with U+FFFD in place of bytes that are not UTF-8, and "| part: bytes B to E of T"
// for a part of a message. The size is that of the text that follows, which ends with a line
// feed of its own.
struct ReadFrame {
  std::size_t number = 1, total = 1;
  std::string_view from, sent, id;
  bool deferred = false;
  bool repaired = false;  // the body was not UTF-8
  std::size_t length = 0;
  // For a part: where it begins and ends in the whole text, and the whole text's size.
  struct Part {
    std::size_t begin, end, whole;
  };
  std::optional<Part> part;
};
std::string read_frame(const ReadFrame& frame);

// A message's id: its file name in inbox/ without the suffix.
std::string_view message_id(std::string_view file_name);

using text::is_valid_utf8;
std::string base64(std::string_view bytes);

}  // namespace pelk
