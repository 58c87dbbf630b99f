// JSON lines for tools.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "harness/harness_testing.h"

namespace {

using namespace harness_testing;

// A line that does not parse is reported and left out of the result, so the caller's event count
// fails as well while the remaining events can still be examined.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> events;
  for (const std::string& line : lines_of(out)) {
    try {
      events.push_back(nlohmann::json::parse(line));  // rejects invalid UTF-8 too
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << testing::PrintToString(line) << ": " << e.what();
    }
  }
  return events;
}

// \xff and \xfe never occur in UTF-8, and \xed\xa0\x80 encodes a surrogate, which UTF-8 forbids.
// The quotes, newline and \x01 are valid text that JSON has to escape.
void fail_with_bad_bytes() { harness::fail("bad \xff\xfe and \"quoted\"\n\x01 next line \xed\xa0\x80"); }

TEST(Json, OneValidObjectPerEventWhateverTheBytes) {
  const std::string bad_name = "name \xc3\x28 \"q\" \\ \t";
  RunResult r = run_harness(
      {"--format", "json", "--timeout", "1", "--skip", "skipped"},
      {{bad_name, fail_with_bad_bytes}, {"a_pass", pass}, {"hangs", hang_until_cancelled}, {"skipped", pass}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::vector<nlohmann::json> events = json_lines(r.out);
  // One run_started, three started, three endings and one run_ended make eight; the skipped case
  // yields no event of its own.
  ASSERT_EQ(events.size(), 8u) << r.out;
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "run_started"}, {"tests", 3}}));

  std::map<std::string, nlohmann::json> ended;
  std::vector<std::string> started;
  for (const nlohmann::json& e : events) {
    const std::string event = e.at("event");
    if (event == "started") started.push_back(e.at("name"));
    if (event == "passed" || event == "failed" || event == "timed_out") ended[e.at("name")] = e;
  }
  // \xc3 opens a two-byte sequence, but \x28 is '(' and cannot continue it, so only \xc3 is
  // replaced and the parenthesis survives.
  const std::string shown_name = "name \xef\xbf\xbd( \"q\" \\ \t";
  // Sorting keeps the check independent of the order in which parallel cases start.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"a_pass", "hangs", shown_name}));
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended["a_pass"].at("event"), "passed");
  EXPECT_FALSE(ended["a_pass"].contains("message"));
  EXPECT_EQ(ended[shown_name].at("event"), "failed");
  // Replacement goes byte by byte: two marks for \xff\xfe and three for the surrogate's bytes.
  EXPECT_EQ(ended[shown_name].at("message"),
            "bad \xef\xbf\xbd\xef\xbf\xbd and \"quoted\"\n\x01 next line \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ended["hangs"].at("event"), "timed_out");
  EXPECT_EQ(ended["hangs"].at("message"), "test timed out after 1 s");
  EXPECT_GE(ended["hangs"].at("seconds").get<double>(), 1.0);
  EXPECT_EQ(events.back().at("event"), "run_ended");
  EXPECT_EQ(events.back().at("passed"), 1);
  // The timed-out case counts as failed here, since not_passed holds both outcomes.
  EXPECT_EQ(events.back().at("failed"), 2);
  EXPECT_EQ(events.back().at("filtered_out"), 1);
}

}  // namespace
