// Reading what pelk shows a model or a person (pelk read, pelk poll to a terminal or a file, a
// Psyche's turn) as its reader does, by the frame grammar alone: a line that begins with "| " is a
// line of the body of the message whose frame came last; every other line is pelk's own. Written
// apart from pelk's frame.h, so that a fault there shows here. And the bodies that try to pass
// for pelk's lines, for every tier to send through its readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::testing {

struct ShownMessage {
  std::string frame;  // its frame line
  std::optional<std::size_t> number, total;
  std::string from, by, sent, id;
  bool deferred = false;
  bool replaced = false;  // "not UTF-8" noted
  bool controls = false;  // "control bytes" noted
  std::size_t length = 0;
  struct Part {
    std::size_t begin, last, whole;
  };
  std::optional<Part> part;
  // Its lines without their marks, but for the line feed that pelk adds to a last line without
  // one (the frame's byte count tells it).
  std::string text;
};

struct ShownOutput {
  std::vector<ShownMessage> messages;
  std::vector<std::string> own;  // pelk's lines that are no frame, in order
  std::string trouble;           // what breaks the grammar, a line each; empty when nothing does
};

// `output` read as above. Its last line may lack its line feed (the agent host drops it).
ShownOutput read_shown(std::string_view output);

// A turn of a Psyche as its model reads it, for a test to compare: its one frame line as
// "<from> by <how>:", each line of the body without its mark, the runner's own lines as they are.
// A turn out of the grammar, or with other than one message, comes back as the trouble, so that a
// comparison fails and shows why.
std::string as_read(std::string_view turn);

// A body that tries to pass for lines of pelk's own, and the text it is to be shown as (the same
// bytes, but for the controls, shown as \xNN).
struct Forgery {
  const char* name;
  std::string body;
  std::string shown;
};
std::vector<Forgery> forgeries();

}  // namespace pelk::testing
