/*
 * Checks which texts parse as addresses and that accepted ones are written back unchanged by
 * text(), then that a refusal is a usage error naming the part at fault.
 */
#include "store/address.h"

#include <gtest/gtest.h>

#include "store/error.h"

namespace pelk {
namespace {

TEST(Address, ParsesLocalAndRemoteAndRefusesTheRest) {
  // Both parts are tried at 64 characters, and a machine name of 65 is refused.
  struct Case {
    std::string text;
    std::optional<Address> expected;
  } cases[] = {
      {"bob", Address{"bob", std::nullopt}},
      {"bob@laptop", Address{"bob", "laptop"}},
      {"b.o_b-1@build.box", Address{"b.o_b-1", "build.box"}},
      {std::string(64, 'p') + "@" + std::string(64, 'm'), Address{std::string(64, 'p'), std::string(64, 'm')}},
      {"", std::nullopt},
      {"@laptop", std::nullopt},
      {"bob@", std::nullopt},
      {"bob@lap@top", std::nullopt},
      {"bob@.laptop", std::nullopt},
      {"bob@-laptop", std::nullopt},
      {"bob@lap/top", std::nullopt},
      {"../bob@laptop", std::nullopt},
      {"bob@" + std::string(65, 'm'), std::nullopt},
      {"bob@laptop\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_address(c.text), c.expected) << "address: " << c.text;
    if (c.expected) {
      EXPECT_EQ(c.expected->text(), c.text);
    }
  }
}

// The split is at the first '@', so "bob@a@b" blames the machine name "a@b". Plain "bob" is a
// valid address and is refused only by remote_address.
TEST(Address, RefusalsAreUsageErrorsNamingThePartThatIsWrong) {
  struct Case {
    std::string text;
    std::string named;
  } cases[] = {
      {"bad/perch@laptop", "invalid target perch id 'bad/perch'"},
      {"bob@bad machine", "invalid target machine name 'bad machine'"},
      {"bob@a@b", "invalid target machine name 'a@b'"},
      {"bob", "a perch on another machine is named <perch>@<machine>"},
  };
  for (const Case& c : cases) {
    try {
      remote_address(c.text, "target");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.exit(), Exit::Usage) << c.text;
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(validate_address("bob", "target"), (Address{"bob", std::nullopt}));
}

}  // namespace
}  // namespace pelk
