// The cases that register themselves at start-up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "harness/harness.h"

namespace harness {
namespace {

// The local static is built on first use, so Registration objects in other source files can add
// cases during start-up, whatever order their initialisers run in.
std::vector<TestCase>& registry() {
  static std::vector<TestCase> tests;
  return tests;
}

}  // namespace

void fail(const std::string& message) { throw Failure(message); }

Registration::Registration(std::string name, TestFn fn) { registry().push_back({std::move(name), std::move(fn)}); }

std::vector<TestCase> registered_tests() {
  // Sorts a copy and leaves the registry as it was. Sorting puts equal names side by side, so
  // comparing neighbours finds every duplicate.
  std::vector<TestCase> tests = registry();
  std::sort(tests.begin(), tests.end(), [](const TestCase& a, const TestCase& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < tests.size(); ++i) {
    if (tests[i].name == tests[i - 1].name) {
      std::fprintf(stderr, "harness: two test cases are named '%s'\n", tests[i].name.c_str());
      std::abort();
    }
  }
  return tests;
}

}  // namespace harness
