/*
 * Checks the escaping from two sides: a table pins exact output and flags for chosen inputs, and a
 * sweep over all 256 byte values looks for controls that get through. The JSON form has its own
 * test, since it escapes differently and leaves invalid bytes alone.
 */
#include "text/controls.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace text {
namespace {

// Input, expected text and the two expected flags. In the rows, a literal is split after \x9b when
// a hex digit follows, because a \x escape takes in all the hex digits after it; a row with a NUL
// gives its length, or the string would end there.
struct Row {
  std::string bytes, shown;
  bool replaced, controls;
};

// Every kind of control a terminal acts on, beside what passes as it is.
const std::vector<Row> kRows = {
    {"plain text, \xc3\xa9 \xe2\x9c\x93\n\tindented", "plain text, \xc3\xa9 \xe2\x9c\x93\n\tindented", false, false},
    {"", "", false, false},
    {"\x1b]0;title\x07", "\\x1b]0;title\\x07", false, true},                      // OSC: set the window title
    {"\x1b]52;c;cm0gLXJmIH4=\x07", "\\x1b]52;c;cm0gLXJmIH4=\\x07", false, true},  // OSC 52: the clipboard
    {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", false, true},
    {std::string("nul\0bel\abs\bcr\rff\fvt\v", 20), "nul\\x00bel\\x07bs\\x08cr\\x0dff\\x0cvt\\x0b", false, true},
    {"del\x7f", "del\\x7f", false, true},
    {"csi \xc2\x9b"
     "2J, nel \xc2\x85, pad \xc2\x80",
     "csi \\x9b2J, nel \\x85, pad \\x80", false, true},
    {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays", false, false},  // U+00A0 is no control
    {"raw \x9b"
     "2J and \x80",
     "raw \\x9b2J and \\x80", false, true},
    {"latin-1 \xe9t\xe9", "latin-1 \xef\xbf\xbdt\xef\xbf\xbd", true, false},
    {"cut \xe2\x9b", "cut \xef\xbf\xbd", true, false},  // a C1 byte inside a sequence goes with it
    {"both \x1b \xff", "both \\x1b \xef\xbf\xbd", true, true},
};

TEST(Controls, EachControlIsShownAsItsCodeAndEveryOtherByteAsItIsOrAsUFFFD) {
  for (const Row& row : kRows) {
    // Printed in escaped form, so a failure message does not send the raw controls to the
    // terminal.
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    const Visible shown = visible(row.bytes);
    EXPECT_EQ(shown.text, row.shown);
    EXPECT_EQ(shown.replaced, row.replaced);
    EXPECT_EQ(shown.controls, row.controls);
  }
}

TEST(Controls, NoByteValueReachesTheTextAsAControl) {
  for (int byte = 0; byte < 256; ++byte) {
    // Tries each value alone and as the byte after C2. For 0x9B both become \x9b; for 'A' the
    // stray C2 becomes U+FFFD and the letter stays.
    const std::string shown = visible_text(std::string(1, static_cast<char>(byte)) + "\xc2" + static_cast<char>(byte));
    // Bytes 0x80 to 0x9F are not rejected here, since they also occur inside ordinary characters
    // such as E2 9C 93; C1 is looked for as a C2 pair below.
    for (unsigned char c : shown) EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) << byte;
    EXPECT_EQ(shown.find("\xc2\x80"), std::string::npos);
    for (unsigned char second = 0x80; second < 0xa0; ++second) {
      EXPECT_EQ(shown.find(std::string("\xc2") + static_cast<char>(second)), std::string::npos) << byte;
    }
  }
}

TEST(Controls, JsonKeepsItsValueAndLosesTheRawControls) {
  EXPECT_EQ(escape_json_controls(R"({"a":"x"})"), R"({"a":"x"})");
  // U+00A0 lies just past the C1 range and shares the lead byte C2, so it shows that the second
  // byte decides.
  EXPECT_EQ(escape_json_controls("{\"a\":\"\x7f\xc2\x9b[2J\xc2\xa0\xc3\xa9\"}"),
            "{\"a\":\"\\u007f\\u009b[2J\xc2\xa0\xc3\xa9\"}");
  // A control at the very start, with nothing before it to copy.
  EXPECT_EQ(escape_json_controls("\x7f"), "\\u007f");
  EXPECT_EQ(escape_json_controls("\xc2"), "\xc2") << "no second byte to read past the end";
}

}  // namespace
}  // namespace text
