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
  Text,    // "__REPLY_TO__:<from>", a line feed, the body, a line feed unless the body ends in one
  Jsonl,   // one JSON object a line: id, from, time, deferred, body (or body_base64)
  Framed,  // for a reader, not a script: framed and marked as frame.h shows (a terminal, a file)
};

// What one message looks like on the output: "__REPLY_TO__:<from>", a line feed, the body,
// and a line feed unless the body ends in one.
std::string poll_output(const Message& message);

// The same message as one line of JSON (line feed included): {"id","from","time","deferred",
// "body"} with the body as text when it is valid UTF-8, else "body_base64" instead of "body".
// Exact JSON with no terminal control left raw: DEL and U+0080 to U+009F are escaped too.
std::string poll_output_jsonl(std::string_view id, const Message& message, bool deferred);

// The message in `format`; `id` and `deferred` come from its file name.
std::string format_message(PollFormat format, std::string_view id, const Message& message, bool deferred);

// A message's id: its file name in inbox/ without the suffix.
std::string_view message_id(std::string_view file_name);

using text::is_valid_utf8;
std::string base64(std::string_view bytes);

}  // namespace pelk
