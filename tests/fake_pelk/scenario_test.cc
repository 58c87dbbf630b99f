/*
 * Pins down the scenario language from both sides: which text parses and how it is written back,
 * which text is refused and with what message, and which rule a command line selects. The parse
 * tests feed tables of lines through parse_rule and compare format_rule's text or part of the
 * error. The selection test stands in for the file conditions with one flag, so these tests touch
 * no files.
 */
#include "fake_pelk/scenario.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace fake_pelk {
namespace {

// Each line parses, and its canonical text is as given (and parses back to the same).
TEST(ParseRule, CanonicalTextOfEveryForm) {
  // The first text may be loosely written, the second is its normal form: adjacent strings are
  // joined with their repeats applied ("a" "b"*3 becomes "abbb"), hex digits become lower case,
  // "\0" becomes "\x00", signal 9 becomes KILL, and blanks around ';' are evened out. Arguments of
  // real and exec stay separate strings.
  struct Case {
    const char* line;
    const char* canonical;
  } cases[] = {
      {"setup * => real; exit 1", "setup * => real; exit 1"},
      {"  stop --all   =>   err \"STOPPED:all\\n\" ;exit 0  ", "stop --all => err \"STOPPED:all\\n\"; exit 0"},
      {"* => out \"a\" \"b\"*3 \"\\xff\\xFE\"", "* => out \"abbb\\xff\\xfe\""},
      {"* => err \"tab\\there\\r\\n\\\\ \\\"q\\\" \\0\"", "* => err \"tab\\there\\r\\n\\\\ \\\"q\\\" \\x00\""},
      {"* => out \"\"*0; err \"x\"*0", "* => out \"\"; err \"\""},
      {"poll p2ptest * => real; move out err", "poll p2ptest * => real; move out err"},
      {"* => real; replace out \"x\" \"a\" \"b\"*2", "* => real; replace out \"x\" \"abb\""},
      {"list => real; replace err \"ACTIVE:\" \"active:\"; drop err \"pending=0\"",
       "list => real; replace err \"ACTIVE:\" \"active:\"; drop err \"pending=0\""},
      {"* => kill TERM", "* => kill TERM"},
      {"poll * => exec", "poll * => exec"},
      {"poll parent --setup --once => exec \"poll\" \"parent\" \"--setup\"",
       "poll parent --setup --once => exec \"poll\" \"parent\" \"--setup\""},
      {"send parent notifier --deferred => real \"send\" \"parent\"  \"notifier\"",
       "send parent notifier --deferred => real \"send\" \"parent\" \"notifier\""},
      {"* => real \"\"", "* => real \"\""},
      {"poll * => await woke; exit 0", "poll * => await woke; exit 0"},
      {"* => kill 9", "* => kill KILL"},
      {"* => read-stdin; sleep 250; flush; hang", "* => read-stdin; sleep 250; flush; hang"},
      {"doctor => real; rm pelkery/a/nested/a-w1/info.json", "doctor => real; rm pelkery/a/nested/a-w1/info.json"},
      {"* => touch pelkery/x/ready; mkdir pelkery/x/inbox; write ~/.claude/f \"{}\"",
       "* => touch pelkery/x/ready; mkdir pelkery/x/inbox; write ~/.claude/f \"{}\""},
      {"* => if ~/.claude/settings.json has \"\\\\\"; if pelkery exists; if nested missing; if f lacks \"x\"; exit 3",
       "* => if ~/.claude/settings.json has \"\\\\\"; if pelkery exists; if nested missing; if f lacks \"x\"; exit 3"},
      {"deliver recvr senderid => real; exit 0", "deliver recvr senderid => real; exit 0"},
      {"* => out \"a;b # not a comment\"", "* => out \"a;b # not a comment\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Rule rule = parse_rule(c.line);
    EXPECT_EQ(format_rule(rule), c.canonical);
    // Parses the canonical text again, which has to yield itself; a formatter and parser that
    // disagree show up here.
    EXPECT_EQ(format_rule(parse_rule(format_rule(rule))), c.canonical);
  }
}

TEST(ParseRule, RepeatMakesBigOutputFromOneLine) {
  Rule rule = parse_rule("* => err \"0123456789\"*400000 \"END\"");
  ASSERT_EQ(rule.actions.size(), 1u);
  const auto& write = std::get<action::Write>(rule.actions[0]);
  EXPECT_EQ(write.stream, Stream::Err);
  // 10 bytes times 400000 are 4000000, and "END" adds 3.
  ASSERT_EQ(write.bytes.size(), 4'000'003u);
  // Twelve bytes reach past the first copy, so the seam between two repeats is checked; the last
  // four check the seam with "END".
  EXPECT_EQ(write.bytes.substr(0, 12), "012345678901");
  EXPECT_EQ(write.bytes.substr(write.bytes.size() - 4), "9END");
}

TEST(ParseRule, MistakesAreNamed) {
  // `error` is a part of the message, enough to tell which check refused the line. Some rows
  // depend on the order of checks: `if f has` fails on its argument count before its missing
  // string is looked at, and "~//etc" is judged after "~/" is stripped.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"setup * real", "needs '=>'"},
      {" => exit 0", "needs a pattern"},
      {"* =>", "at least one action"},
      {"* => exit 0;", "empty action"},
      {"* => exit 0;; exit 1", "empty action"},
      {"* => exit", "exit takes 1 argument"},
      {"* => exit 256", "from 0 to 255"},
      {"* => exit one", "must be a number"},
      {"* => sleep -5", "0 to 3600000"},
      {"* => kill NOPE", "unknown signal 'NOPE'"},
      {"* => out", "needs a quoted string"},
      {"* => out bare", "needs a quoted string"},
      {"* => real poll", "real needs a quoted string"},
      {"* => await", "await takes 1 argument"},
      {"* => out \"open", "unterminated string"},
      {"* => out \"\\q\"", "unknown escape \\q"},
      {"* => out \"\\x4\"", "two hex digits"},
      {"* => out \"x\"*", "must be a number"},
      {"* => out \"x\"*99999999999", "more than 64 MiB"},
      {"* => out \"x\"y", "followed by a blank"},
      {"* => \"x\"", "starts with a word"},
      {"* => replace err \"a\"", "replace needs a quoted string"},
      {"* => replace both \"a\" \"b\"", "unknown stream 'both'"},
      {"* => move out", "move takes 2 argument"},
      {"* => rm /etc/passwd", "must be relative"},
      {"* => rm ~//etc", "must be relative"},
      {"* => touch pelkery/../../x", "must not contain '..'"},
      {"* => write ../x \"y\"", "must not contain '..'"},
      {"* => exit 0; if f exists", "come before the actions"},
      {"* => if f contains \"x\"; exit 0", "unknown test 'contains'"},
      {"* => if f has; exit 0", "if takes 3 argument"},
      {"* => if f exists; exit 0; frobnicate", "unknown action 'frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      parse_rule(c.line);
      // Reached only if nothing was thrown. It records a failure without throwing, so the
      // remaining rows still run.
      ADD_FAILURE() << "parsed";
    } catch (const ScenarioError& e) {
      // Prints the actual message when the expected part is absent. An exception of another type
      // is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(ParseScenario, SkipsCommentsAndBlanksAndNumbersLines) {
  Scenario s = parse_scenario("# a comment\n\n  setup * => exit 1\r\n\t# indented comment\nstop * => real\n");
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[0].line, 3);
  EXPECT_EQ(format_rule(s.rules[0]), "setup * => exit 1");
  EXPECT_EQ(s.rules[1].line, 5);
  // The bad rule comes after a good one and an empty line, so the prefix has to say 3, not 2.
  try {
    parse_scenario("setup * => exit 1\n\nlist => exit x\n");
    ADD_FAILURE() << "parsed";
  } catch (const ScenarioError& e) {
    EXPECT_STREQ(e.what(), "line 3: exit's argument must be a number, got 'x'");
  }
}

TEST(SelectRule, FirstMatchingGlobWithHoldingConditionsWins) {
  Scenario s = parse_scenario(
      "setup testid => if marker exists; exit 7\n"
      "setup * => exit 1\n"
      "deliver ?ecvr * => exit 2\n"
      "poll p2ptest --setup --once => exit 3\n"
      "* --verbose => exit 4\n");
  bool marker = false;
  // Gives the same answer for any condition; only the first rule has one.
  auto holds = [&marker](const Condition&) { return marker; };
  auto pick = [&](std::vector<std::string> args) -> int {
    const Rule* r = select_rule(s, args, holds);
    // Lines start at 1, so 0 can mean that no rule was selected.
    return r ? r->line : 0;
  };
  // Both setup globs match this line, so the flag alone decides between rules 1 and 2.
  EXPECT_EQ(pick({"setup", "testid"}), 2);  // condition fails: next rule
  marker = true;
  EXPECT_EQ(pick({"setup", "testid"}), 1);
  EXPECT_EQ(pick({"setup"}), 0);  // "setup *" needs the blank
  // '?' stands for exactly one character: "recvr" fits "?ecvr", while "recvbc" in the next check
  // does not.
  EXPECT_EQ(pick({"deliver", "recvr", "senderid"}), 3);
  EXPECT_EQ(pick({"deliver", "recvbc", "frombc"}), 0);
  EXPECT_EQ(pick({"poll", "p2ptest", "--setup", "--once"}), 4);
  // A pattern without wildcards matches only the identical line, so leaving out --setup is enough
  // to miss it.
  EXPECT_EQ(pick({"poll", "p2ptest", "--once"}), 0);
  EXPECT_EQ(pick({"list", "--verbose"}), 5);
  EXPECT_EQ(pick({"list"}), 0);
}

TEST(CommandLine, JoinsArgumentsWithSingleBlanks) {
  EXPECT_EQ(command_line({}), "");
  // An empty argument still gets its separator, which leaves a leading blank.
  EXPECT_EQ(command_line({"", "x"}), " x");
  EXPECT_EQ(command_line({"live", "signoff", "true"}), "live signoff true");
}

TEST(SignalNumber, NamesAndNumbers) {
  EXPECT_EQ(signal_number("TERM"), SIGTERM);
  EXPECT_EQ(signal_number("SEGV"), SIGSEGV);
  // Numbers are accepted beside names; 0, the "SIG" prefix and lower case are not.
  EXPECT_EQ(signal_number("9"), SIGKILL);
  EXPECT_EQ(signal_number("0"), std::nullopt);
  EXPECT_EQ(signal_number("SIGTERM"), std::nullopt);
  EXPECT_EQ(signal_number("term"), std::nullopt);
}

}  // namespace
}  // namespace fake_pelk
