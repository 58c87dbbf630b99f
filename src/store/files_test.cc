#include "files.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace pelk {
namespace {

std::string strftime_utc(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(UtcNow, IsTheCurrentUtcSecondInRfc3339) {
  std::time_t before = std::time(nullptr);
  std::string now = utc_now_rfc3339();
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  // A second may pass between the three readings, never more.
  EXPECT_TRUE(now == strftime_utc(before) || now == strftime_utc(after)) << now << " vs " << strftime_utc(before);
}

}  // namespace
}  // namespace pelk
