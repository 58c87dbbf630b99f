/*
 * Checks the message format with round trips through encode_header and parse_message, with
 * malformed files that must throw, and with generated names. The cases work on strings in memory,
 * so none depends on another.
 */
#include "store/message.h"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "store/error.h"

namespace pelk {
namespace {

TEST(Message, BodyBytesSurviveExactly) {
  // The explicit length 7 keeps the zero byte and what follows it; without it the string would end
  // after "a". Line feeds in the body show that only the first one in the file splits it.
  for (std::string body : {std::string(), std::string("a\0b\n\r\xff\n", 7), std::string("no line feed")}) {
    Message message = parse_message(encode_header({"sender", "2026-01-01T00:00:00Z"}) + body);
    EXPECT_EQ(message.header.from, "sender");
    EXPECT_EQ(message.header.sent, "2026-01-01T00:00:00Z");
    EXPECT_EQ(message.body, body);
  }
}

TEST(Message, ASenderOnAnotherMachineIsAnAddress) {
  Message message = parse_message(encode_header({"alice@laptop", "2026-01-01T00:00:00Z"}) + "hi");
  EXPECT_EQ(message.header.from, "alice@laptop");
}

TEST(Message, HeaderIsOneLine) {
  std::string header = encode_header({"x", "t"});
  // The first line feed being the last byte proves that there is exactly one.
  EXPECT_EQ(header.find('\n'), header.size() - 1);
}

TEST(Message, RefusesFilesThatAreNoMessage) {
  // The escaped \\n reaches the JSON parser as an escape, so the header is still one line and
  // parses; it is the address check that refuses the decoded sender.
  const char* broken[] = {
      "no header line at all",
      "not json\nbody",
      "[1,2]\nbody",
      "{\"sent\":\"t\"}\nbody",
      "{\"from\":7}\nbody",
      "{\"from\":\"../x\"}\nbody",
      // A sender with a line break would forge a line of poll's output.
      "{\"from\":\"a\\n__REPLY_TO__:b\"}\nbody",
      "{\"from\":\"a@b\\n__REPLY_TO__:c\"}\nbody",
      "{\"from\":\"a@\"}\nbody",
      "{\"from\":\"a@b@c\"}\nbody",
      "{\"from\":\"a@../x\"}\nbody",
  };
  for (const char* text : broken) {
    EXPECT_THROW(parse_message(text), Error) << text;
  }
}

TEST(Message, NamesAreUniqueSortInArrivalOrderAndCarryTheDeferredFlag) {
  std::vector<std::string> names;
  // Three equal times leave only the random part to tell the names apart. Without padding, "40"
  // would sort before "5".
  for (std::uint64_t ns : {5ULL, 5ULL, 5ULL, 40ULL, 1000000000000000000ULL}) {
    names.push_back(message_file_name(ns, ns == 40));
  }
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.back(), names.back());
  // The order among the three equal times is random, so only the positions of the two later names
  // are checked.
  EXPECT_EQ(sorted[3], names[3]);
  EXPECT_TRUE(is_deferred_name(names[3]));
  EXPECT_FALSE(is_deferred_name(names[0]));
  for (const std::string& name : names) EXPECT_TRUE(is_message_name(name));
}

TEST(Message, OnlyDotNamesAreNotMessages) {
  EXPECT_FALSE(is_message_name(".x.deferred"));
  EXPECT_FALSE(is_message_name(""));
  EXPECT_TRUE(is_message_name("anything"));
  // The leading dot wins over the suffix.
  EXPECT_FALSE(is_deferred_name(".deferred"));
  EXPECT_FALSE(is_deferred_name("x.deferred.msg"));
}

}  // namespace
}  // namespace pelk
