// Cases that register themselves at start-up.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/harness_testing.h"

namespace {

using namespace harness_testing;

// Registered out of order on purpose: registered_tests() sorts them by bytes, capitals first.
HARNESS_TEST(registered_zeta) {}
HARNESS_TEST(registered_alpha) {}
HARNESS_TEST(registered_Alpha) {}

TEST(Registry, ListsRegisteredCasesInByteOrder) {
  std::vector<std::string> names;
  for (const TestCase& t : harness::registered_tests()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"registered_Alpha", "registered_alpha", "registered_zeta"}));
}

TEST(RegistryDeathTest, DuplicateNamesAbortWithTheName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        harness::Registration first("registered_dup", pass);
        harness::Registration second("registered_dup", pass);
        harness::registered_tests();
      },
      "two test cases are named 'registered_dup'");
}

}  // namespace
