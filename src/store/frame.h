// How messages are shown to a model or a person: `pelk read`, `pelk poll` to a terminal or a
// file, a Psyche's turn. One grammar for every reader:
//
//   --- pelk message 1 of 2 | from: bob | by: session | sent: <time> | id: <id> | 12 bytes ---
//   | hello world
//   --- pelk message 2 of 2 | from: carol | by: name | sent: <time> | id: <id> | 3 bytes ---
//   | hi
//   --- end: no more messages wait at lead ---
//
// Every line of a body is shown behind "| " (the mark), whatever it holds, so a line that does not
// begin with the mark is pelk's own: no body can make a frame, an end line, a notice, a watch line
// or a `__REPLY_TO__` line. The body's text is shown with text::visible (no terminal control, no
// invalid UTF-8), and a last line without a line feed gets one, which is not the body's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/message.h"
#include "text/controls.h"

namespace pelk {

inline constexpr std::string_view kBodyMark = "| ";

// The line before a message's body, line feed included. Fields go " | "-separated, in this
// order, those in brackets only when they apply:
//   --- pelk message [<number> of <total> ]| from: <sender> | by: <basis> | sent: <time>
//   [| id: <id>] [| re: <id>] [| deferred] | <n> bytes [| not UTF-8: ...] [| control bytes ...]
//   [| part: bytes <b> to <e> of <t>] ---
// `<n>` counts the text this frame shows, as shown (each invalid sequence as U+FFFD, each control
// as \xNN) and without the marks or the line feed pelk adds after a last line that has none; a
// part's bytes are places in that same text. A reader takes the fields by name and passes over
// names it does not know.
struct Frame {
  // "<number> of <total>" in a read; 0: not numbered (a poll's or a Psyche's message).
  std::size_t number = 0, total = 0;
  std::string_view from = {};
  SenderBasis by = SenderBasis::Name;
  std::string_view sent = {};
  std::string_view id = {};  // empty: none
  std::string_view re = {};  // the message this one answers; empty: none
  bool deferred = false;
  std::size_t length = 0;
  bool replaced = false;  // the body was not UTF-8
  bool controls = false;  // a control in it is shown as \xNN
  // For a part: where it begins and ends in the whole text, and the whole text's size.
  struct Part {
    std::size_t begin, end, whole;
  };
  std::optional<Part> part = std::nullopt;
};
std::string frame_line(const Frame& frame);

// The size of `text` once marked: a mark before each line and a line feed after a last line
// that has none.
std::size_t marked_size(std::string_view text);

// Where a part of `text` that begins at `begin` ends so that, marked, it takes at most `room`
// bytes: on a character's boundary, and at least one character.
std::size_t marked_end(std::string_view text, std::size_t begin, std::size_t room);

// Appends `text` marked.
void append_marked(std::string& out, std::string_view text);

// A frame for `message` (not numbered) with the shown text of its body; the frame's length and
// notes are filled in.
struct Framed {
  Frame frame;
  text::Visible body;
};
Framed frame_message(std::string_view id, const Message& message, bool deferred);

// A whole message, framed and marked: what `pelk poll` writes to a terminal or a file.
std::string framed_message(std::string_view id, const Message& message, bool deferred);

}  // namespace pelk
