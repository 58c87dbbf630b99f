#include "text/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace text {
namespace {

struct Row {
  std::string bytes;
  std::size_t valid_prefix;       // bytes.size() when all of it is valid
  std::size_t first_bad_subpart;  // the maximal subpart at valid_prefix; 0 when valid
};

// The edges of each sequence length, then what each rule rejects.
const std::vector<Row> kRows = {
    {"", 0, 0},
    {std::string("a\0b", 3), 3, 0},
    {"\x7f", 1, 0},
    {"\xc2\x80", 2, 0},          // U+0080, the smallest of two bytes
    {"\xdf\xbf", 2, 0},          // U+07FF
    {"\xe0\xa0\x80", 3, 0},      // U+0800
    {"\xed\x9f\xbf", 3, 0},      // U+D7FF, just below the surrogates
    {"\xee\x80\x80", 3, 0},      // U+E000, just above them
    {"\xef\xbf\xbf", 3, 0},      // U+FFFF: a noncharacter, but valid UTF-8
    {"\xf0\x90\x80\x80", 4, 0},  // U+10000
    {"\xf4\x8f\xbf\xbf", 4, 0},  // U+10FFFF, the last
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", 10, 0},
    {"\x80", 0, 1},  // a lone continuation byte
    {"ab\xbf", 2, 1},
    {"\xc0\xaf", 0, 1},  // overlong '/' (C0 and C1 never lead)
    {"\xc1\xbf", 0, 1},
    {"\xe0\x80\xaf", 0, 1},  // overlong of three bytes
    {"\xe0\x9f\xbf", 0, 1},
    {"\xf0\x80\x80\xaf", 0, 1},  // overlong of four bytes
    {"\xf0\x8f\xbf\xbf", 0, 1},
    {"\xed\xa0\x80", 0, 1},      // U+D800, a surrogate
    {"\xed\xbf\xbf", 0, 1},      // U+DFFF
    {"\xf4\x90\x80\x80", 0, 1},  // U+110000, past the last
    {"\xf5\x80\x80\x80", 0, 1},  // leads that never start a sequence
    {"\xff", 0, 1},
    {"x\xe2\x82", 1, 2},  // cut short: the subpart is what is there
    {"\xe2\x82x", 0, 2},
    {"\xf0\x9f\x98", 0, 3},
    {"\xf0\x9f\x98x", 0, 3},
    {"\xc3\xa9\xc3", 2, 1},
};

TEST(Utf8, ValidPrefixAndMaximalSubpartOfEachRow) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    EXPECT_EQ(valid_utf8_prefix(row.bytes), row.valid_prefix);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid_prefix == row.bytes.size());
    if (row.valid_prefix < row.bytes.size()) {
      const Utf8Sequence bad = next_utf8_sequence(std::string_view(row.bytes).substr(row.valid_prefix));
      EXPECT_FALSE(bad.valid);
      EXPECT_EQ(bad.length, row.first_bad_subpart);
    }
  }
}

TEST(Utf8, EverySequenceOfAValidTextIsOneCharacter) {
  const std::string valid = "a\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80";
  std::vector<std::size_t> lengths;
  for (std::string_view rest = valid; !rest.empty();) {
    const Utf8Sequence s = next_utf8_sequence(rest);
    ASSERT_TRUE(s.valid);
    lengths.push_back(s.length);
    rest.remove_prefix(s.length);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4}));
}

TEST(Utf8, ACutNeverSplitsACharacter) {
  const std::string text =
      "a\xe2\x82\xac"
      "b";  // a, the euro sign (3 bytes), b
  struct Cut {
    std::size_t at, floor, cut;
  } rows[] = {
      {0, 0, 0}, {1, 0, 1}, {2, 0, 1},  {3, 0, 1},
      {4, 0, 4}, {5, 0, 5}, {99, 0, 5}, {3, 2, 2},  // the floor wins over the character
  };
  for (const Cut& row : rows) EXPECT_EQ(utf8_cut(text, row.at, row.floor), row.cut) << row.at << " " << row.floor;
}

}  // namespace
}  // namespace text
