// The JUnit XML report.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/harness_testing.h"
#include "testkit/read_file.h"

namespace {

using namespace std::chrono_literals;
using namespace harness_testing;

// The first line exercises attribute escaping, the rest text escaping and the byte sequences
// that XML cannot hold: control characters, broken or overlong UTF-8, surrogates, U+FFFF.
const std::string kNastyMessage =
    "a<b & c>\"d\" 'e'\tf\x01g\rh ]]>\n"
    "\ttabbed \x1b[31mred\x1b[0m caf\xc3\xa9 \xf0\x9f\x98\x80\n"
    "bad: \xff \xc0\xaf \xed\xa0\x80 \xef\xbf\xbf end \xe2\x82";
// What a parser should hand back for the first line: the tab and CR return as themselves because
// they are written as character references, while \x01, which XML cannot hold, arrives as the four
// visible characters of its escape.
const std::string kNastyFirstLineDecoded = "a<b & c>\"d\" 'e'\tf\\x01g\rh ]]>";
// One U+FFFD stands for each rejected byte: \xff gives one, the overlong \xc0\xaf two, the
// surrogate three, U+FFFF three and the truncated \xe2\x82 two. The valid two-byte and four-byte
// characters pass unchanged.
const std::string kNastyTextDecoded = kNastyFirstLineDecoded +
                                      "\n"
                                      "\ttabbed \\x1b[31mred\\x1b[0m caf\xc3\xa9 \xf0\x9f\x98\x80\n"
                                      "bad: \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
                                      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
                                      "end \xef\xbf\xbd\xef\xbf\xbd";

void fail_nasty() { harness::fail(kNastyMessage); }
// The sleep gives the reported times a known lower bound.
void pass_slowly() { std::this_thread::sleep_for(50ms); }

TEST(Junit, ReportIsWellFormedAndHoldsNamesTimesAndMessages) {
  const std::string path = temp_path("harness_junit.xml");
  // Only the cases that ran belong in the report.
  RunResult r =
      run_harness({"--junit=" + path, "--skip", "skipped"},
                  {{"slow_pass", pass_slowly}, {"nasty & <name>", fail_nasty}, {"skipped", pass}, {"a_pass", pass}});
  EXPECT_EQ(r.status, 1);
  const std::string document = testkit::read_file(path);
  // Removed right after reading, so a failed assertion further down leaves no file behind.
  std::remove(path.c_str());

  std::string error;
  std::optional<XmlElement> root = parse_xml(document, error);
  ASSERT_TRUE(root) << error << "\n" << document;
  EXPECT_EQ(root->name, "testsuites");
  ASSERT_EQ(root->children.size(), 1u);
  const XmlElement& suite = root->children[0];
  EXPECT_EQ(suite.name, "testsuite");
  // The suite takes its name from the program name in argv, as does the classname of its cases.
  EXPECT_EQ(suite.attributes.at("name"), "prog");
  EXPECT_EQ(suite.attributes.at("tests"), "3");
  EXPECT_EQ(suite.attributes.at("failures"), "1");
  // Times carry three decimals, so a run of at least 50 ms prints as 0.050 or more.
  EXPECT_GE(std::stod(suite.attributes.at("time")), 0.05);

  std::vector<std::string> names;
  for (const XmlElement& c : suite.children) {
    EXPECT_EQ(c.name, "testcase");
    names.push_back(c.attributes.at("name"));
    EXPECT_EQ(c.attributes.at("classname"), "prog");
  }
  // Results come in byte order of the names, not in the order the cases were passed in; the
  // indices used below depend on that.
  EXPECT_EQ(names, (std::vector<std::string>{"a_pass", "nasty & <name>", "slow_pass"}));
  ASSERT_EQ(suite.children.size(), 3u);
  EXPECT_TRUE(suite.children[0].children.empty());
  EXPECT_GE(std::stod(suite.children[2].attributes.at("time")), 0.05);
  EXPECT_TRUE(suite.children[2].children.empty());

  const XmlElement& nasty = suite.children[1];
  ASSERT_EQ(nasty.children.size(), 1u);
  const XmlElement& failure = nasty.children[0];
  EXPECT_EQ(failure.name, "failure");
  // The attribute holds the message only up to its first newline, whereas the element's text holds
  // all of it.
  EXPECT_EQ(failure.attributes.at("message"), kNastyFirstLineDecoded);
  EXPECT_EQ(failure.text, kNastyTextDecoded);
  // The console keeps the message as it was.
  EXPECT_TRUE(contains(failures_section(r.out), kNastyMessage));
}

}  // namespace
