/*
 * Builds the text in which messages are shown: a header line from a Frame, then the body with a
 * mark before each line. frame_message makes the body visible first and fills the frame from that
 * result, so length and notes describe what is printed; framed_message joins the two. marked_size,
 * marked_end and append_marked must count marks and the added line feed alike.
 */
#include "store/frame.h"

#include "text/utf8.h"

namespace pelk {

namespace {

// A header field from a message file, which anyone with access could have written: printable
// ASCII only, and not too long, so that the frame stays one line and its fields apart. A sender
// is never cut: "<64 characters>@machine" cut would read as a perch of this machine.
std::string field(std::string_view value, std::size_t longest = 64) {
  std::string out;
  // A space is replaced as well, so no value can hold the " | " separator. Bytes from 0x80 up fail
  // one of the two bounds whether char is signed or not.
  for (char c : value.substr(0, longest)) out += c > ' ' && c < 0x7f && c != '|' ? c : '?';
  return out.empty() ? "?" : out;
}

}  // namespace

std::string frame_line(const Frame& frame) {
  std::string line = "--- pelk message ";
  if (frame.number > 0) line += std::to_string(frame.number) + " of " + std::to_string(frame.total) + " ";
  line += "| from: " + field(frame.from, frame.from.size()) + " | by: " + std::string(basis_word(frame.by)) +
          " | sent: " + field(frame.sent);
  if (!frame.id.empty()) line += " | id: " + field(frame.id);
  if (!frame.re.empty()) line += " | re: " + field(frame.re);
  if (frame.deferred) line += " | deferred";
  line += " | " + std::to_string(frame.length) + " bytes";
  if (frame.replaced) line += " | not UTF-8: invalid bytes shown as U+FFFD";
  if (frame.controls) line += " | control bytes shown as \\xNN";
  if (frame.part) {
    // `end` is one past the last byte, so 10 and 15 print as "10 to 14".
    line += " | part: bytes " + std::to_string(frame.part->begin) + " to " + std::to_string(frame.part->end - 1) +
            " of " + std::to_string(frame.part->whole);
  }
  return line + " ---\n";
}

std::size_t marked_size(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  const bool open = text.back() != '\n';
  // For "a\nb": 3 bytes, two marks of 2 and one added line feed make 8, the size of "| a\n| b\n".
  return text.size() + kBodyMark.size() * (lines + open) + open;
}

std::size_t marked_end(std::string_view text, std::size_t begin, std::size_t room) {
  std::size_t cost = 0, end = begin;
  bool line_start = true;
  for (std::size_t i = begin; i < text.size(); ++i) {
    cost += line_start ? kBodyMark.size() + 1 : 1;
    line_start = text[i] == '\n';
    // Inside a line one byte is kept for the closing line feed. With "ab\ncd" and room 8, "ab\n"
    // costs 5, but "c" would bring 8 plus 1, so the part ends at 3.
    if (cost + (line_start ? 0 : 1) > room) break;
    if (i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) end = i + 1;
  }
  // A room too small for one character still yields one, so a caller that loops over parts moves
  // on.
  if (end == begin && begin < text.size()) end = begin + text::next_utf8_sequence(text.substr(begin)).length;
  return end;
}

void append_marked(std::string& out, std::string_view text) {
  out.reserve(out.size() + marked_size(text));
  for (std::size_t at = 0; at < text.size();) {
    out += kBodyMark;
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) {
      out.append(text.substr(at));
      out += '\n';
      return;
    }
    out.append(text.substr(at, eol + 1 - at));
    at = eol + 1;
  }
}

Framed frame_message(std::string_view id, const Message& message, bool deferred) {
  Framed framed{.frame = {}, .body = text::visible(message.body)};
  Frame& frame = framed.frame;
  frame.from = message.header.from;
  frame.by = message.header.by;
  frame.sent = message.header.sent;
  frame.id = id;
  frame.deferred = deferred;
  frame.length = framed.body.text.size();
  frame.replaced = framed.body.replaced;
  frame.controls = framed.body.controls;
  // The frame's views own nothing: `id` and `message` must outlive it.
  return framed;
}

std::string framed_message(std::string_view id, const Message& message, bool deferred) {
  const Framed framed = frame_message(id, message, deferred);
  std::string text = frame_line(framed.frame);
  append_marked(text, framed.body.text);
  return text;
}

}  // namespace pelk
