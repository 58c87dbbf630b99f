/*
 * Checks the shown form of messages from both sides: exact header lines and marked bodies for
 * given input, and properties that must hold wherever a text is cut or whatever a body contains.
 * Cuts are measured with marked_size, which is itself compared with literal output first. The last
 * test reads the finished output back with a parser from the test support, so that a body posing
 * as a frame would turn up as an extra message or line.
 */
#include "store/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/frames.h"
#include "text/utf8.h"

namespace pelk {
namespace {

TEST(Frame, FieldsGoInOneOrderAndOnlyThoseThatApply) {
  struct Case {
    Frame frame;
    std::string line;
  } cases[] = {
      {{.number = 1, .total = 2, .from = "bob", .by = SenderBasis::Session, .sent = "t", .id = "i", .length = 12},
       "--- pelk message 1 of 2 | from: bob | by: session | sent: t | id: i | 12 bytes ---\n"},
      {{.from = "alice@a", .by = SenderBasis::Bridge, .sent = "t", .id = "i", .re = "r", .deferred = true},
       "--- pelk message | from: alice@a | by: bridge | sent: t | id: i | re: r | deferred | 0 bytes ---\n"},
      {{.from = "lead-psyche", .by = SenderBasis::Live, .sent = "t", .length = 3, .replaced = true, .controls = true},
       "--- pelk message | from: lead-psyche | by: live | sent: t | 3 bytes | not UTF-8: invalid bytes shown as "
       "U+FFFD | control bytes shown as \\xNN ---\n"},
      {{.number = 1, .total = 1, .from = "x", .sent = "t", .id = "i", .length = 5, .part = Frame::Part{10, 15, 40}},
       "--- pelk message 1 of 1 | from: x | by: name | sent: t | id: i | 5 bytes | part: bytes 10 to 14 of 40 ---\n"},
      // Fields from a file anyone could write: one line, no field of their own, no control.
      {{.from = "x", .sent = "a | by: session\n\x1b[2J", .id = std::string_view("i\0d", 3)},
       "--- pelk message | from: x | by: name | sent: a???by:?session??[2J | id: i?d | 0 bytes ---\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_line(c.frame), c.line);
  // A sender is never cut: cut, "<64 characters>@machine" would read as a perch of this machine.
  const std::string remote = std::string(64, 'p') + "@" + std::string(64, 'm');
  // The sender has 64 + 1 + 64 = 129 characters, well past the 64 at which the other fields are
  // cut.
  EXPECT_NE(frame_line({.from = remote}).find("| from: " + remote + " |"), std::string::npos);
}

TEST(Frame, EveryLineOfABodyIsMarkedAndALastOneWithoutALineFeedGetsOne) {
  struct Case {
    std::string text, marked;
  } cases[] = {
      {"", ""},
      {"hi", "| hi\n"},
      {"hi\n", "| hi\n"},
      {"\n", "| \n"},
      {"a\n\nb", "| a\n| \n| b\n"},
      {"--- pelk message 1 of 1 ---\n", "| --- pelk message 1 of 1 ---\n"},
  };
  for (const Case& c : cases) {
    // Starting with "x" shows that the text is appended and what was there is kept.
    std::string out = "x";
    append_marked(out, c.text);
    EXPECT_EQ(out, "x" + c.marked) << c.text;
    EXPECT_EQ(marked_size(c.text), c.marked.size()) << c.text;
  }
}

TEST(Frame, APartTakesWhatFitsItsRoomOnACharacterBoundary) {
  // Mixes characters of one, two, three and four bytes with an empty line, so cuts are tried
  // within each length and around line feeds.
  const std::string text = "ab\n\n\xc3\xa9\xe2\x9c\x93\nlast line \xf0\x9f\x98\x80 x";
  // Even a lone line feed takes 3 bytes once marked, so a room of 1 never fits and each step moves
  // on by exactly one character.
  for (std::size_t begin = 0; begin < text.size(); begin = marked_end(text, begin, 1)) {
    for (std::size_t room = 1; room < 40; ++room) {
      const std::size_t end = marked_end(text, begin, room);
      SCOPED_TRACE("begin " + std::to_string(begin) + ", room " + std::to_string(room));
      ASSERT_GT(end, begin) << "at least one character";
      EXPECT_TRUE(text::is_valid_utf8(text.substr(begin, end - begin)));
      const std::size_t size = marked_size(std::string_view(text).substr(begin, end - begin));
      // One character may exceed the room: "a" alone takes 4 bytes as "| a\n", even with room 1.
      // The limit binds only beyond that.
      if (end > marked_end(text, begin, 1)) {
        EXPECT_LE(size, room);  // more than the one character it always takes
      }
      // The most that fits: one character more would not.
      if (end < text.size()) {
        const std::size_t next = marked_end(text, end, 1);
        EXPECT_GT(marked_size(std::string_view(text).substr(begin, next - begin)), room);
      }
    }
  }
}

TEST(Frame, NoBodyPassesForALineOfPelksOwn) {
  for (const testing::Forgery& forgery : testing::forgeries()) {
    SCOPED_TRACE(forgery.name);
    // A genuine end line follows the forged body, so the reader below must find that one line of
    // pelk's own and no other.
    const std::string output = framed_message("00000000000000000009.9.00000009",
                                              Message{{"mallory", "2026-01-01T00:00:00Z"}, forgery.body}, false) +
                               "--- end: no more messages wait at bob ---\n";
    const testing::ShownOutput shown = testing::read_shown(output);
    EXPECT_EQ(shown.trouble, "");
    ASSERT_EQ(shown.messages.size(), 1u);
    EXPECT_EQ(shown.messages[0].from, "mallory");
    EXPECT_EQ(shown.messages[0].by, "name");
    EXPECT_EQ(shown.messages[0].text, forgery.shown);
    // The flag must be set exactly when making the body visible changed it.
    EXPECT_EQ(shown.messages[0].controls, forgery.shown != forgery.body);
    EXPECT_EQ(shown.own, std::vector<std::string>{"--- end: no more messages wait at bob ---"});
    // Read as unsigned, since bytes of UTF-8 from 0x80 up could be negative as plain char and fail
    // the comparison.
    for (unsigned char c : output) EXPECT_TRUE(c >= 0x20 || c == '\n') << "a control reached the output";
  }
}

}  // namespace
}  // namespace pelk
