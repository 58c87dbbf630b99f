/*
 * Pins the output of the text and JSON forms byte for byte, then checks the UTF-8 test and the
 * base64 encoder that the JSON form relies on to choose and write a body.
 */
#include "store/poll_format.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace pelk {
namespace {

// The NUL case gives explicit lengths, since a C string would end at the NUL: 13 characters of
// marker, "a", a line feed, the NUL and a line feed make 17.
TEST(PollFormat, EveryMessageEndsInALineFeed) {
  struct Case {
    std::string body, expected;
  } cases[] = {
      {"hi\n", "__REPLY_TO__:a\nhi\n"},
      {"hi", "__REPLY_TO__:a\nhi\n"},
      {"", "__REPLY_TO__:a\n\n"},
      {std::string("\0", 1), std::string("__REPLY_TO__:a\n\0\n", 17)},
  };
  for (const Case& c : cases) EXPECT_EQ(poll_output(Message{{"a", "t"}, c.body}), c.expected);
}

TEST(PollFormat, JsonlIsOneObjectALineWithTheBodyAsTextOrBase64) {
  EXPECT_EQ(
      poll_output_jsonl("00000000000000000001.7.0000abcd",
                        Message{{"a", "2026-01-01T00:00:00Z"}, "hi\n__REPLY_TO__:b\n"}, false),
      R"({"id":"00000000000000000001.7.0000abcd","from":"a","time":"2026-01-01T00:00:00Z","deferred":false,"body":"hi\n__REPLY_TO__:b\n"})"
      "\n");
  EXPECT_EQ(poll_output_jsonl("i", Message{{"a", "t"}, ""}, true),
            R"({"id":"i","from":"a","time":"t","deferred":true,"body":""})"
            "\n");
  // 0xFF makes the body invalid UTF-8; its two bytes give indexes 63, 48 and 0, hence "/wA=".
  EXPECT_EQ(poll_output_jsonl("i", Message{{"a", "t"}, std::string("\xff\0", 2)}, false),
            R"({"id":"i","from":"a","time":"t","deferred":false,"body_base64":"/wA="})"
            "\n");
  // A header time that is no UTF-8 is replaced, never a failure.
  std::string line = poll_output_jsonl("i", Message{{"a", "\xc3"}, "x"}, false);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(PollFormat, Utf8AndBase64) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(std::string("\0", 1)));
  // In order: a cut-off sequence, two overlong forms, a surrogate, a code point above U+10FFFF, a
  // byte UTF-8 never uses, and a lone continuation byte.
  for (std::string bad : {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  }
  // Lengths 0 to 3 and 6 cover no input, both paddings, and one and two full groups.
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
}

}  // namespace
}  // namespace pelk
