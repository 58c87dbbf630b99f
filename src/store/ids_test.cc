/*
 * Runs the id rules against tables of accepted and refused texts, the message of a refusal, and
 * the splitting of worker names. Cases sit on both sides of the limits, such as 64 and 65
 * characters.
 */
#include "store/ids.h"

#include <gtest/gtest.h>

#include "store/error.h"

namespace pelk {
namespace {

TEST(Ids, AcceptsAndRefuses) {
  struct Case {
    // A std::string with a given length can carry the NUL in the last case; a plain C string would
    // end there and pass as "a".
    std::string id;
    bool valid;
  } cases[] = {
      {"testid", true},
      {"A.b_c-9", true},
      {std::string(64, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"/etc", false},
      {"a/b", false},
      {"-rf", false},
      {".hidden", false},
      {std::string(65, 'a'), false},
      {"a b", false},
      {"line\nbreak", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_id(c.id), c.valid) << "id: " << c.id;
  }
}

TEST(Ids, RefusalIsAUsageErrorThatShowsTheIdSafely) {
  try {
    validate_id("bad\nid", "perch id");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.exit(), Exit::Usage);
    // The newline must appear as the four characters \x0a, not as a line break.
    EXPECT_NE(std::string(e.what()).find("bad\\x0aid"), std::string::npos) << e.what();
  }
}

TEST(Ids, WorkerNames) {
  struct Case {
    std::string id;
    bool worker;
    std::string parent;
  } cases[] = {
      {"phase25nw-w1", true, "phase25nw"},
      {"a-w007", true, "a"},
      {"a-b-w12", true, "a-b"},
      {"a-w", false, ""},
      {"a-wx", false, ""},
      {"a-w1a", false, ""},
      {"-w1", false, ""},
      {"plain", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_worker_name(c.id);
    EXPECT_EQ(parsed.has_value(), c.worker) << c.id;
    // The parent is compared only where a name was parsed; the other rows leave it empty.
    if (parsed) {
      EXPECT_EQ(parsed->parent, c.parent) << c.id;
    }
  }
}

}  // namespace
}  // namespace pelk
