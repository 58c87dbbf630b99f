// Every seed and every input that once broke a fuzz target, fed to the target's checks again.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/checks.h"
#include "testkit/read_file.h"

namespace pelk::fuzz {
namespace {

namespace fs = std::filesystem;

// The files of <dir>/<target>/, sorted; a missing directory holds none.
std::vector<fs::path> inputs(const fs::path& dir, const char* target) {
  std::vector<fs::path> files;
  // With an error code the iterator's constructor does not throw for a missing directory but
  // yields the end, so the loop runs zero times.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / target, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes failures come out in the same order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

void feed(const fs::path& dir, const char* target, std::size_t& fed) {
  const Check check = fuzz::target(target).check;
  for (const fs::path& file : inputs(dir, target)) {
    // Counted before the check, so a file that breaks a property still shows that inputs were
    // found.
    ++fed;
    try {
      check(testkit::read_file(file));
    } catch (const std::exception& e) {
      // ADD_FAILURE does not end the test, so the remaining files are still fed. Violation derives
      // from std::exception and lands here too.
      ADD_FAILURE() << file.lexically_relative(PELK_FUZZ_DIR).string() << ": " << e.what();
    }
  }
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, SeedsAndRegressionsKeepTheirProperties) {
  std::size_t fed = 0;
  feed(fs::path(PELK_FUZZ_DIR) / "corpus", GetParam().name, fed);
  feed(fs::path(PELK_FUZZ_DIR) / "regressions", GetParam().name, fed);
  // Without this, a target whose directories are empty or misnamed would pass with nothing
  // checked.
  EXPECT_GT(fed, 0u) << "no seed corpus for " << GetParam().name;
}

TEST(FuzzTargets, TheChecksAreThoseOfTheListThatCMakeHolds) {
  std::vector<std::string> listed, checked;
  std::istringstream words(PELK_FUZZ_TARGETS);
  for (std::string word; words >> word;) listed.push_back(word);
  for (const Target& target : targets()) checked.emplace_back(target.name);
  EXPECT_EQ(checked, listed) << "fuzz/CMakeLists.txt lists the targets that fuzz/run builds and runs";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(targets().begin(), targets().end()),
                         [](const ::testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pelk::fuzz
