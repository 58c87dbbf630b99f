// Marked sections of a text: an opening line and a closing line, each on a line of its own and
// written exactly ("[REPLY]" ... "[/REPLY]", "<live-context>" ... "</live-context>"). A Psyche's
// turn marks what it sends this way and its save file marks its two envelopes; both are read by
// the same rules, so that a section that is not exactly right is never half taken:
// - a marker line with spaces around it or words in it ("[REPLY to=x]") is no marker but marks
//   its kind malformed;
// - a section opened inside another is malformed, and so is the one it is in;
// - a second section of a kind, a closing line without its opening, and an opening never closed
//   make that kind malformed.
// A malformed kind yields nothing, with the reason; lines outside sections are not looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::live {

struct SectionMarkers {
  std::string open;   // "[REPLY]"
  std::string close;  // "[/REPLY]"
};

struct SectionRead {
  // The bytes between the opening line and the closing line, the line feed that ends the last
  // of them included; set when exactly one well-formed section was found.
  std::optional<std::string> body;
  // Why the kind yields nothing when it was malformed (the first reason found).
  std::optional<std::string> problem;
};

// One result per entry of `kinds`, in the same order. A line's end is "\n" or "\r\n".
std::vector<SectionRead> read_sections(std::string_view text, const std::vector<SectionMarkers>& kinds);

}  // namespace pelk::live
