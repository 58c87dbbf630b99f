/*
 * Checks the command-line parser, its usage errors and the help formatter against two made-up
 * programs. parse() runs a line through program() and flattens the outcome into two strings;
 * checked() does the same for checked_program(), whose options carry choices and number ranges.
 * The tests compare those strings with tables of expected text. Parsed lines and usage errors hold
 * plain pointers to commands, so the program a line is read against has to outlive both. The last
 * tests compare whole help and list texts, so a changed name, summary or option in program()
 * changes them as well.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace pelk::cli {
namespace {

// A small program with each kind of thing a command line can hold.
Command program() {
  Command root{.name = "prog", .summary = "prog: a test program"};
  // --help is not declared here: the parser answers it and the formatter prints it by itself,
  // which is why it still shows in the expected help.
  root.options = {{.name = "--version", .help = "Show the version"}};
  // The commands differ in what they read: send has one required and one optional word plus flags
  // and a valued option, group only leads on to its subcommand, and words takes everything after
  // its name. An Argument without a third value keeps `required` false, so from prints as [from].
  root.subcommands = {
      {.name = "send",
       .summary = "Send something",
       .arguments = {{"target", "Who gets it", true}, {"from", "Who sends it"}},
       .options = {{"--verbose", 'v', "", "Say more"},
                   {"--all", 'a', "", "All of them"},
                   {.name = "--format", .value_name = "text|json", .help = "How to write it"}},
       .footer = "A footer line."},
      {.name = "group",
       .summary = "A group",
       .subcommands = {{.name = "words", .summary = "Takes words", .takes_words = true}}},
  };
  return root;
}

// "Usage: ..." of a help text.
std::string usage_line(const std::string& help) {
  // Without a newline the count runs past the end and substr stops at the last character. Without
  // "Usage:" substr throws std::out_of_range, so a help text lacking that line fails the test.
  const std::size_t start = help.find("Usage:");
  return help.substr(start, help.find('\n', start) - start);
}

// `values` follows the order of the name lists in parse(), not the order on the line, and has a
// space after each item, which the expected strings repeat. It stays empty for an error.
struct Parsed {
  std::string ask;     // "run", "help", "version" or "error: <message> | <help's usage line>"
  std::string values;  // "target=a from=b --verbose= --format=json", in the map's order
};

Parsed parse(std::vector<std::string> words) {
  // Stands outside the try because the handler reads e.path(), whose pointers lead into this
  // object.
  const Command root = program();
  // The parser starts at argv[1], so the program's name has to fill argv[0].
  words.insert(words.begin(), "prog");
  std::vector<const char*> argv;
  // These pointers borrow from the strings in `words`, which must not change from here until the
  // parser is done.
  for (const std::string& word : words) argv.push_back(word.c_str());
  try {
    ParsedLine parsed = parse_command_line(root, static_cast<int>(argv.size()), argv.data());
    const Line& line = parsed.line;
    Parsed out;
    out.ask = parsed.ask == ParsedLine::Ask::Run ? "run" : parsed.ask == ParsedLine::Ask::Help ? "help" : "version";
    if (parsed.ask == ParsedLine::Ask::Help) out.ask += " " + std::string(line.path().back()->name);
    for (const char* name : {"target", "from"}) {
      if (auto value = line.argument(name)) out.values += std::string(name) + "=" + *value + " ";
    }
    // A flag that was given has the value "" and shows as "--verbose=", while one left out shows
    // nothing.
    for (const char* name : {"--verbose", "--all", "--format"}) {
      if (auto value = line.value(name)) out.values += std::string(name) + "=" + *value + " ";
    }
    // The brackets keep the boundaries between words visible in the joined string.
    for (const std::string& word : line.words()) out.values += "[" + word + "] ";
    return out;
  } catch (const UsageError& e) {
    return {"error: " + std::string(e.what()) + " | " + usage_line(help_text(e.path())), ""};
  }
}

TEST(CommandLine, ReadsWordsAndOptionsInEveryForm) {
  // Short flags may be bundled: -va sets both --verbose and --all. A repeated --format yields its
  // last value, an empty one after "=" still counts as given, and a lone "-" is an ordinary word.
  // After "--", even -a and --all fill target and from.
  struct Case {
    std::vector<std::string> words;
    std::string ask;
    std::string values;
  } cases[] = {
      {{"send", "a"}, "run", "target=a "},
      {{"send", "a", "b"}, "run", "target=a from=b "},
      {{"send", "-v", "a", "--all", "b"}, "run", "target=a from=b --verbose= --all= "},
      {{"send", "a", "-va"}, "run", "target=a --verbose= --all= "},
      {{"send", "a", "--format", "json"}, "run", "target=a --format=json "},
      {{"send", "a", "--format=json", "--format=text"}, "run", "target=a --format=text "},
      {{"send", "a", "--format="}, "run", "target=a --format= "},
      {{"send", "--", "-a", "--all"}, "run", "target=-a from=--all "},
      {{"send", "-", "b"}, "run", "target=- from=b "},
      // help wins wherever it stands before "--", and only there
      {{"send", "--bogus", "--help"}, "help send", ""},
      {{"send", "a", "b", "c", "-h"}, "help send", ""},
      {{"--help"}, "help prog", ""},
      {{"group", "--help"}, "help group", ""},
      {{"group", "words", "x", "--help"}, "help words", ""},
      {{"--version"}, "version", ""},
      // a words command gets everything, options too, without the first "--"
      {{"group", "words", "x", "--bogus", "--", "y", "--", "-h"}, "run", "[x] [--bogus] [y] [--] [-h] "},
  };
  for (const Case& c : cases) {
    Parsed got = parse(c.words);
    std::string line;
    for (const std::string& word : c.words) line += " " + word;
    EXPECT_EQ(got.ask, c.ask) << line;
    EXPECT_EQ(got.values, c.values) << line;
  }
}

TEST(CommandLine, AWrongLineNamesTheFaultAndTheCommandsUsage) {
  // A message begins with the path below the root ("group: ..."); the root's own errors have no
  // such prefix. "--bogus=1" is named without its value and with the root's usage, because send
  // has not been reached yet. In -vx the v is accepted and only x is named. --version after send
  // is unknown because the root alone declares it.
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{}, "error: a command is required | Usage: prog [OPTIONS] SUBCOMMAND"},
      {{"bogus"}, "error: unknown command 'bogus' | Usage: prog [OPTIONS] SUBCOMMAND"},
      {{"--bogus=1", "send"}, "error: unknown option '--bogus' | Usage: prog [OPTIONS] SUBCOMMAND"},
      {{"group"}, "error: group: a command is required | Usage: prog group [OPTIONS] SUBCOMMAND"},
      {{"group", "send"}, "error: group: unknown command 'send' | Usage: prog group [OPTIONS] SUBCOMMAND"},
      {{"send"}, "error: send: target is required | Usage: prog send [OPTIONS] target [from]"},
      {{"send", "a", "b", "c"}, "error: send: unexpected argument 'c' | Usage: prog send [OPTIONS] target [from]"},
      {{"send", "a", "--bogus"}, "error: send: unknown option '--bogus' | Usage: prog send [OPTIONS] target [from]"},
      {{"send", "a", "-vx"}, "error: send: unknown option '-x' | Usage: prog send [OPTIONS] target [from]"},
      {{"send", "a", "--all=yes"}, "error: send: --all takes no value | Usage: prog send [OPTIONS] target [from]"},
      {{"send", "a", "--format"},
       "error: send: --format needs a value (text|json) | Usage: prog send [OPTIONS] target [from]"},
      {{"send", "a", "--version"},
       "error: send: unknown option '--version' | Usage: prog send [OPTIONS] target [from]"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += " " + word;
    // Comparing `ask` is enough, since parse() puts the whole error there.
    EXPECT_EQ(parse(c.words).ask, c.error) << line;
  }
}

// A command whose options take a choice or a number, which the parser checks.
Command checked_program() {
  Command root{.name = "prog", .summary = "prog: a test program"};
  // --limit leaves `most` at infinity and is described as "at least 1024", while --period sets
  // both ends and reads "from 1 to 86400". --format stands before --timeout, which the case with
  // both of them wrong relies on.
  root.subcommands = {{
      .name = "wait",
      .summary = "Wait",
      .arguments = {{"id", "What to wait for", true}},
      .options = {{.name = "--format", .value_name = "F", .choices = {"text", "jsonl", "csv"}},
                  {.name = "--limit",
                   .value_name = "BYTES",
                   .number = Number{.whole = true, .least = 1024, .what = "a number of bytes"}},
                  {.name = "--period",
                   .value_name = "SECONDS",
                   .number = Number{.whole = true, .least = 1, .most = 86400, .what = "a whole number of seconds"}},
                  {.name = "--timeout",
                   .value_name = "SECONDS",
                   .number = Number{.least = 0, .most = 1e9, .what = "a number of seconds"}}},
  }};
  return root;
}

// What the parser made of a line: "format=csv limit=2048 period=? timeout=0.5", or its error.
std::string checked(std::vector<std::string> words) {
  const Command root = checked_program();
  words.insert(words.begin(), {"prog", "wait"});
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  try {
    const Line line = parse_command_line(root, static_cast<int>(argv.size()), argv.data()).line;
    // std::to_string prints a double with six decimals, so 0.5 shows as 0.500000; "?" marks an
    // option that was not given.
    auto shown = [](auto value) { return value ? std::to_string(*value) : std::string("?"); };
    // --limit and --period are declared whole and --timeout is not, so each needs its own
    // accessor. The other one would throw std::logic_error, which the handler below does not
    // catch.
    return "format=" + line.value("--format").value_or("?") + " limit=" + shown(line.whole("--limit")) +
           " period=" + shown(line.whole("--period")) + " timeout=" + shown(line.number("--timeout"));
  } catch (const UsageError& e) {
    return e.what();
  }
}

// Each value is read once, by the parser: the last one given, checked in the order of the
// command's options, before the command runs.
TEST(CommandLine, ChoicesAndNumbersAreCheckedByTheParser) {
  // --limit takes 18446744073709551615, the largest 64-bit value, and refuses one more. strtoull
  // by itself would accept "-2000" and wrap it to a huge number above the minimum, so the sign has
  // to be caught apart from the range. 1e-400 is too small for a double and is refused rather than
  // read as 0, though 0 is in range. With "--limit 5 --limit 1024" the overridden 5 causes no
  // error.
  struct Case {
    std::vector<std::string> words;
    std::string got;
  } cases[] = {
      {{"x"}, "format=? limit=? period=? timeout=?"},
      {{"x", "--format", "csv", "--limit=2048", "--period", "+5", "--timeout", "0.5"},
       "format=csv limit=2048 period=5 timeout=0.500000"},
      {{"x", "--limit", "18446744073709551615", "--timeout", "1e9"},
       "format=? limit=18446744073709551615 period=? timeout=1000000000.000000"},
      {{"x", "--limit", "5", "--limit", "1024"}, "format=? limit=1024 period=? timeout=?"},
      {{"x", "--format", "xml"}, "wait: --format: expected text, jsonl or csv, got 'xml'"},
      {{"x", "--limit", "1023"}, "wait: --limit: expected a number of bytes of at least 1024, got '1023'"},
      {{"x", "--limit", "-2000"}, "wait: --limit: expected a number of bytes of at least 1024, got '-2000'"},
      {{"x", "--limit", "18446744073709551616"},
       "wait: --limit: expected a number of bytes of at least 1024, got '18446744073709551616'"},
      {{"x", "--limit", "2k"}, "wait: --limit: expected a number of bytes of at least 1024, got '2k'"},
      {{"x", "--limit="}, "wait: --limit: expected a number of bytes of at least 1024, got ''"},
      {{"x", "--period", "1.5"}, "wait: --period: expected a whole number of seconds from 1 to 86400, got '1.5'"},
      {{"x", "--period", "86401"}, "wait: --period: expected a whole number of seconds from 1 to 86400, got '86401'"},
      {{"x", "--period", "-0"}, "wait: --period: expected a whole number of seconds from 1 to 86400, got '-0'"},
      {{"x", "--timeout", "-1"}, "wait: --timeout: expected a number of seconds from 0 to 1e9, got '-1'"},
      {{"x", "--timeout", "inf"}, "wait: --timeout: expected a number of seconds from 0 to 1e9, got 'inf'"},
      {{"x", "--timeout", "nan"}, "wait: --timeout: expected a number of seconds from 0 to 1e9, got 'nan'"},
      {{"x", "--timeout", "1e-400"}, "wait: --timeout: expected a number of seconds from 0 to 1e9, got '1e-400'"},
      // the command's order, not the line's, and a missing argument first
      {{"x", "--timeout", "soon", "--format", "xml"}, "wait: --format: expected text, jsonl or csv, got 'xml'"},
      {{"--limit", "5"}, "wait: id is required"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += " " + word;
    EXPECT_EQ(checked(c.words), c.got) << line;
  }
  const Command root = checked_program();
  const char* argv[] = {"prog", "wait", "x", "--limit", "2048"};
  const Line line = parse_command_line(root, 5, argv).line;
  // Both calls throw although the line itself was accepted. --limit has a value but is declared
  // whole, and --format was not even given, so the error does not depend on a value being there.
  EXPECT_THROW(line.number("--limit"), std::logic_error) << "a whole number read as any number";
  EXPECT_THROW(line.whole("--format"), std::logic_error) << "no number at all";
}

TEST(CommandLine, HelpShowsEverySectionInItsColumn) {
  const Command root = program();
  // Points into root's subcommands, so root must stay alive and unchanged while the path is used.
  const CommandPath path = {&root, &root.subcommands[0]};
  // Descriptions start 30 characters in: "  --format text|json" is 20 long and gets 10 spaces.
  EXPECT_EQ(help_text(path),
            "Send something\n"
            "Usage: prog send [OPTIONS] target [from]\n"
            "\n"
            "Positionals:\n"
            "  target                      Who gets it\n"
            "  from                        Who sends it\n"
            "\n"
            "Options:\n"
            "  -h,--help                   Print this help message and exit\n"
            "  -v,--verbose                Say more\n"
            "  -a,--all                    All of them\n"
            "  --format text|json          How to write it\n"
            "\n"
            "A footer line.\n");
  // The root has no arguments and no footer, so those sections vanish together with their
  // headings. words is absent because only direct subcommands are listed.
  EXPECT_EQ(help_text({&root}),
            "prog: a test program\n"
            "Usage: prog [OPTIONS] SUBCOMMAND\n"
            "\n"
            "Options:\n"
            "  -h,--help                   Print this help message and exit\n"
            "  --version                   Show the version\n"
            "\n"
            "Subcommands:\n"
            "  send                        Send something\n"
            "  group                       A group\n");
}

// A parent comes before its subcommands, each path leaves out the root's name, and a short name
// follows its long one. --help, the root's --version and the value names do not appear.
TEST(CommandLine, TheCommandListNamesEveryCommandWithItsOptions) {
  EXPECT_EQ(command_list(program()),
            "send --verbose -v --all -a --format\n"
            "group\n"
            "group words\n");
}

}  // namespace
}  // namespace pelk::cli
