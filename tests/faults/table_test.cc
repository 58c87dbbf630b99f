// The fault table's reader and the verdict on a run: a row must not hold when the suite reports
// anything other than what the row says.
#include "faults/table.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "faults/documents.h"
#include "faults/verdict.h"
#include "testkit/read_file.h"
#include "testkit/scratch_dir.h"

namespace faults {
namespace {

const char* const kTable = R"(# header
fault setup_exits_1
  why setup fails although it did its work
  on setup * => real; exit 1
  fail native_setup "setup should" " exit 0" has "exit code: " "1"
  pass native_stop_all native_stop_nonexistent

fault missing
  suite missing
  args --test-threads 1
  fail native_setup is "failed to run pelk setup testid: x"
  pass psyche_md_forbids_projects_write_tool_calls others
fault quiet
  gap nothing checks it
  on stop * => real; drop err "x"
  pass native_stop_all
)";

// Each row exercises different keys: the first rules and message checks, the second suite, args
// and others, the third gap.
TEST(ParseTable, ReadsEveryKey) {
  std::vector<Fault> table = parse_table(kTable);
  ASSERT_EQ(table.size(), 3u);
  const Fault& a = table[0];
  EXPECT_EQ(a.name, "setup_exits_1");
  EXPECT_EQ(a.line, 2);
  EXPECT_EQ(a.why, "setup fails although it did its work");
  EXPECT_EQ(a.suite, "fake");
  EXPECT_EQ(a.scenario, std::vector<std::string>{"setup * => real; exit 1"});
  ASSERT_EQ(a.failures.size(), 1u);
  EXPECT_EQ(a.failures[0].test_case, "native_setup");
  ASSERT_EQ(a.failures[0].checks.size(), 2u);
  EXPECT_EQ(a.failures[0].checks[0].kind, MessageCheck::Kind::Starts);
  // No check word means Starts, and the strings "setup should" and " exit 0" are joined without a
  // space being added.
  EXPECT_EQ(a.failures[0].checks[0].text, "setup should exit 0");
  EXPECT_EQ(a.failures[0].checks[1].kind, MessageCheck::Kind::Has);
  EXPECT_EQ(a.failures[0].checks[1].text, "exit code: 1");
  EXPECT_EQ(a.passes, (std::vector<std::string>{"native_stop_all", "native_stop_nonexistent"}));
  EXPECT_FALSE(a.others_pass);
  EXPECT_EQ(selection(a), (std::vector<std::string>{"native_setup", "native_stop_all", "native_stop_nonexistent"}));

  const Fault& b = table[1];
  EXPECT_EQ(b.suite, "missing");
  EXPECT_EQ(b.args, (std::vector<std::string>{"--test-threads", "1"}));
  EXPECT_EQ(b.failures[0].checks[0].kind, MessageCheck::Kind::Is);
  EXPECT_TRUE(b.others_pass);
  // With 'others' the verdict needs the unnamed cases as well, so no names are given.
  EXPECT_TRUE(selection(b).empty());

  EXPECT_EQ(table[2].gap, "nothing checks it");
}

// A row like another takes over all of it; what it says itself replaces what it took over, case
// by case for the expectations, and its own rules come first.
const char* const kLikeTable = R"(fault base
  why the base
  gap not caught
  suite missing
  args --timeout 10
  on setup * => real; exit 1
  on stop * => real
  fail native_setup is "a"
  fail native_stop_all is "b"
  pass native_list_empty
fault one_thread
  like base
  args --test-threads 1
fault other
  like base
  why another
  on setup * => real; exit 2
  fail native_list_empty is "c"
  pass native_setup
fault chained
  like other
  pass others
fault documents
  document a.md remove
  pass c
fault more_documents
  like documents
  document b.md remove
)";

TEST(ParseTable, LikeTakesOverARowAndReplacesWhatItSays) {
  std::vector<Fault> table = parse_table(kLikeTable);
  ASSERT_EQ(table.size(), 6u);
  const Fault &base = table[0], &one_thread = table[1], &other = table[2], &chained = table[3];
  // Flattens failures to case=text of the first check, so a single comparison covers both the
  // names and which row's message won. at(0) throws if a case has no check.
  auto cases = [](const Fault& f) {
    std::vector<std::string> out;
    for (const ExpectedFailure& x : f.failures) out.push_back(x.test_case + "=" + x.checks.at(0).text);
    return out;
  };

  EXPECT_EQ(one_thread.name, "one_thread");
  EXPECT_EQ(one_thread.line, 11);
  EXPECT_EQ(one_thread.why, "the base");
  EXPECT_EQ(one_thread.gap, "not caught");
  EXPECT_EQ(one_thread.suite, "missing");
  EXPECT_EQ(one_thread.args, (std::vector<std::string>{"--test-threads", "1"})) << "replaced, not added to";
  EXPECT_EQ(one_thread.scenario, base.scenario);
  EXPECT_EQ(cases(one_thread), cases(base));
  EXPECT_EQ(one_thread.passes, base.passes);

  EXPECT_EQ(other.why, "another");
  EXPECT_EQ(other.args, base.args);
  // The own rule goes to the front. Both setup rules stay, and as the first match wins, exit 2
  // hides exit 1.
  EXPECT_EQ(other.scenario,
            (std::vector<std::string>{"setup * => real; exit 2", "setup * => real; exit 1", "stop * => real"}));
  // base fails native_setup and native_stop_all and passes native_list_empty. The row's own fail
  // line drops that pass and adds c; its pass line then drops failure a. What is left is b, then
  // c.
  EXPECT_EQ(cases(other), (std::vector<std::string>{"native_stop_all=b", "native_list_empty=c"}));
  EXPECT_EQ(other.passes, std::vector<std::string>{"native_setup"});
  EXPECT_FALSE(other.others_pass);

  EXPECT_EQ(chained.why, "another") << "a row like a row that is like another";
  // other was complete when chained copied it, so nothing has to be followed back to base.
  EXPECT_EQ(chained.scenario, other.scenario);
  EXPECT_EQ(cases(chained), cases(other));
  EXPECT_TRUE(chained.others_pass);

  // 'like' copies the row, so the replacements made in other must not reach base.
  EXPECT_EQ(cases(base), (std::vector<std::string>{"native_setup=a", "native_stop_all=b"})) << "left as it was";
  EXPECT_EQ(base.passes, std::vector<std::string>{"native_list_empty"});

  // Document changes add up instead of replacing: a.md from the row above, then b.md.
  ASSERT_EQ(table[5].documents.size(), 2u);
  EXPECT_EQ(table[5].documents[0].path, "a.md");
  EXPECT_EQ(table[5].documents[1].path, "b.md");
  EXPECT_EQ(table[5].passes, std::vector<std::string>{"c"});
}

// Two kinds of line number appear. A mistake within a line is reported at that line; one that
// shows only in the whole row, such as no expectations, a case named twice or documents mixed with
// rules, is reported at the row's 'fault' line.
TEST(ParseTable, MistakesNameTheirLine) {
  struct Case {
    const char* text;
    // A prefix of the message, so the wording after it may change.
    const char* error;
  } cases[] = {
      {"pass x\n", "line 1: 'pass' before the first 'fault' line"},
      {"fault Bad-Name\n", "line 1: a fault's name"},
      {"fault a\n pass x\nfault a\n pass y\n", "line 3: fault a is there twice"},
      {"fault a\n on setup * real\n", "line 2: a rule needs '=>'"},
      {"fault a\n on setup * => exit x\n", "line 2: exit's argument must be a number"},
      {"fault a\n fail native_setup\n", "line 2: fail native_setup: say what its message must be"},
      {"fault a\n fail native_setup maybe \"x\"\n", "line 2: unknown message check 'maybe'"},
      {"fault a\n fail native_setup has\n", "line 2: 'has' needs a quoted string"},
      {"fault a\n pass \"x\"\n", "line 2: pass takes bare words only"},
      {"fault a\n color red\n", "line 2: unknown key 'color'"},
      {"fault a\n why nothing expected\nfault b\n pass x\n", "line 1: fault a expects nothing"},
      {"fault a\n pass x\n fail x \"m\"\n", "line 1: fault a names case x twice"},
      {"fault a\n document p.md rewrite \"x\"\n", "line 2: unknown document change 'rewrite'"},
      {"fault a\n document p.md replace \"\" \"x\"\n", "line 2: document PATH replace needs a non-empty OLD"},
      {"fault a\n document ../p.md remove\n", "line 2: document path must be relative"},
      {"fault a\n document p.md remove\n on * => exit 1\n pass x\n", "line 1: fault a alters documents"},
      {"fault a\n pass x\nfault b\n like c\n", "line 4: like c: no row above has that name"},
      {"fault a\n like b\n pass x\nfault b\n pass x\n", "line 2: like b: no row above has that name"},
      {"fault a\n like a\n", "line 2: like a: no row above has that name"},
      {"fault a\n pass x\nfault b\n like a a\n", "line 4: like takes one row name"},
      {"fault a\n pass x\nfault b\n why w\n like a\n", "line 5: like must come right after the fault line"},
      {"fault a\n pass x\nfault b\n like a\n like a\n", "line 5: like must come right after the fault line"},
      {"fault a\n pass x\nfault b\n like a\n pass y\n fail y \"m\"\n", "line 3: fault b names case y twice"},
      {"fault a\n document p.md remove\n pass x\nfault b\n like a\n on * => exit 1\n",
       "line 4: fault b alters documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_table(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const TableError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
  }
}

// Builds a small project on disk, applies three changes to a copy, and compares both the copy and
// the project afterwards.
TEST(WriteDocuments, AltersACopyAndRefusesAChangeThatAltersNothing) {
  namespace fs = std::filesystem;
  testkit::ScratchDir scratch("fault_table_test");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "project/plugin/qev/skills");
  // Two tags, so that a replace that stops after the first occurrence is caught.
  std::ofstream(dir / "project/plugin/qev/a.md") << "one <tag> two <tag>";
  std::ofstream(dir / "project/plugin/qev/skills/b.md") << "bee";
  using testkit::read_file;

  // The C++ literal puts the four characters \xff into the table, and the copy is expected to end
  // in that single byte, which is not valid UTF-8. NEW comes as two strings that join to <tag
  // name=x>.
  Fault fault = parse_table(
                    "fault f\n document plugin/qev/a.md replace \"<tag>\" \"<tag name=\" \"x>\"\n"
                    " document plugin/qev/a.md append \"\\xff\"\n document plugin/qev/skills/b.md remove\n pass c\n")
                    .at(0);
  write_documents(fault, dir / "project", dir / "copy");
  EXPECT_EQ(read_file(dir / "copy/plugin/qev/a.md"), "one <tag name=x> two <tag name=x>\xff");
  EXPECT_FALSE(fs::exists(dir / "copy/plugin/qev/skills/b.md"));
  // The sources must keep their text; the changes belong to the copy alone.
  EXPECT_EQ(read_file(dir / "project/plugin/qev/a.md"), "one <tag> two <tag>");
  EXPECT_TRUE(fs::exists(dir / "project/plugin/qev/skills/b.md"));

  // The pattern does not occur in a.md. Such a row would run against unaltered wording, so the
  // change is an error rather than a no-op.
  Fault vacuous = parse_table("fault f\n document plugin/qev/a.md replace \"<gone>\" \"x\"\n pass c\n").at(0);
  EXPECT_THROW(write_documents(vacuous, dir / "project", dir / "copy"), std::runtime_error);
}

// The runner's JUnit form: the first line in the attribute, the whole message as the text.
const char* const kReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="native_pelk" tests="3" failures="2" errors="0" time="0.100">
  <testsuite name="native_pelk" tests="3" failures="2" errors="0" time="0.100">
    <testcase name="native_setup" classname="native_pelk" time="0.010">
      <failure type="failure" message="setup should exit 0">setup should exit 0
  exit code: -1
   expected: 0</failure>
    </testcase>
    <testcase name="native_stop_all" classname="native_pelk" time="0.010"/>
    <testcase name="native_stop_nonexistent" classname="native_pelk" time="0.010">
      <failure type="timeout" message="test timed out after 5 s">test timed out after 5 s</failure>
    </testcase>
  </testsuite>
</testsuites>
)";

TEST(ParseJunit, WholeMessagesByCase) {
  auto results = parse_junit(kReport);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results["native_setup"].passed);
  // Comes from the element's text with its line breaks; the message attribute holds just the first
  // line.
  EXPECT_EQ(results["native_setup"].message, "setup should exit 0\n  exit code: -1\n   expected: 0");
  EXPECT_TRUE(results["native_stop_all"].passed);
  EXPECT_EQ(results["native_stop_nonexistent"].message, "test timed out after 5 s");
  // Input cut off inside a tag must throw and not pass for a report with fewer cases.
  EXPECT_THROW(parse_junit("<testsuites><testcase"), std::runtime_error);
}

// Judges a one-row table against kReport, where native_stop_all passes and the other two cases
// fail. Both temporaries live until judge returns.
std::vector<std::string> judge_row(const std::string& row) {
  return judge(parse_table(row).at(0), parse_junit(kReport));
}

TEST(Judge, HoldsOnlyWhenEveryExpectationMatches) {
  // Every case in the report is named here, and the two checks on one fail line must both hold.
  EXPECT_EQ(judge_row("fault f\n fail native_setup is \"setup should exit 0\\n  exit code: -1\\n   expected: 0\"\n"
                      " fail native_stop_nonexistent starts \"test timed out\" ends \"5 s\"\n"
                      " pass native_stop_all\n"),
            std::vector<std::string>{});
  // 'others' covers the two unnamed cases: native_stop_all passed, so only the timeout is a
  // problem.
  EXPECT_EQ(
      judge_row("fault f\n fail native_setup \"setup should\"\n pass others\n"),
      std::vector<std::string>{"native_stop_nonexistent failed, but must pass (others): \"test timed out after 5 s\""});

  // The first row is a near miss: the message has "exit code: -1", and the minus sign keeps "exit
  // code: 1" from matching. The second gives just the first line, where 'is' wants the whole
  // message.
  struct Case {
    const char* row;
    const char* problem;
  } cases[] = {
      {"fault f\n fail native_setup has \"exit code: 1\"\n",
       "native_setup failed, but its message must contain \"exit code: 1\""},
      {"fault f\n fail native_setup is \"setup should exit 0\"\n", "native_setup failed, but its message must be"},
      {"fault f\n fail native_stop_all \"x\"\n", "native_stop_all passed, but must fail"},
      {"fault f\n pass native_setup\n", "native_setup failed, but must pass: \"setup should exit 0\\n"},
      {"fault f\n pass native_list_empty\n", "native_list_empty did not run"},
      {"fault f\n fail native_deliver \"x\"\n", "native_deliver did not run"},
      {"fault f\n pass native_stop_all\n", "native_setup ran, but the row does not name it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    std::vector<std::string> problems = judge_row(c.row);
    // The check below reads problems[0], so an empty list has to stop the test here.
    ASSERT_FALSE(problems.empty());
    // These rows leave cases of the report unnamed, which adds problems of its own. judge lists
    // expected failures first, then passes, then unnamed cases in name order, so the problem under
    // test is at the front.
    EXPECT_TRUE(problems[0].starts_with(c.problem)) << problems[0];
  }
}

}  // namespace
}  // namespace faults
