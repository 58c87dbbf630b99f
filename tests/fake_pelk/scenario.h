// The scenario of fake_pelk: an ordered list of rules, one a line. A rule matches a command line
// by a glob and, optionally, by conditions on files; its actions say what the stand-in does.
// The line format is described in README.md beside this file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fake_pelk {

// A malformed scenario; what() starts with "line <n>: " when the line is known.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Stream { Out, Err };

// A path below the state root ($QEV_HOME), or below the home directory when written "~/...".
// Never absolute and never with "..": the stand-in touches nothing outside the test home.
struct StatePath {
  bool in_home = false;
  std::string relative;
};

struct Condition {
  enum class Kind { Has, Lacks, Exists, Missing };
  Kind kind;
  StatePath path;
  std::string text;  // Has and Lacks only
};

namespace action {
struct Write {
  Stream stream;
  std::string bytes;
};                    // out / err: written at once
struct ReadStdin {};  // read stdin to its end, keep it for `real`
struct Sleep {
  int milliseconds;
};
struct Await {
  StatePath path;
};               // wait until the path exists
struct Hang {};  // never end on its own
struct Exit {
  int code;
};
struct Kill {
  int signal;
};
// The real pelk, with the same arguments or with those given.
struct Real {
  std::optional<std::vector<std::string>> args;
};  // run it, hold its output and status
struct Exec {
  std::optional<std::vector<std::string>> args;
};  // become it
struct Replace {
  Stream stream;
  std::string from, to;
};  // in the held output; `drop` is to=""
struct Move {
  Stream from, to;
};                // held output of one stream onto the other
struct Flush {};  // write the held output now
struct Touch {
  StatePath path;
};
struct MakeDir {
  StatePath path;
};
struct WriteFile {
  StatePath path;
  std::string bytes;
};
struct Remove {
  StatePath path;
};
}  // namespace action

using Action = std::variant<action::Write, action::ReadStdin, action::Sleep, action::Await, action::Hang, action::Exit,
                            action::Kill, action::Real, action::Exec, action::Replace, action::Move, action::Flush,
                            action::Touch, action::MakeDir, action::WriteFile, action::Remove>;

struct Rule {
  std::string pattern;  // glob (fnmatch) over the arguments joined by single blanks
  std::vector<Condition> conditions;
  std::vector<Action> actions;
  int line = 0;
};

struct Scenario {
  std::vector<Rule> rules;
};

// A piece of a line: a bare word, a quoted string (decoded, repeats applied) or ';'. Strings
// are written as in C ("\n", "\t", "\r", "\0", "\\", "\"", "\xHH"); "text"*N repeats one N times.
struct Token {
  enum class Kind { Word, String, Semicolon };
  Kind kind;
  std::string text;
};
std::vector<Token> tokenize(std::string_view text);

// The quoted form of bytes, in the syntax that tokenize() reads.
std::string quote(std::string_view bytes);

// Parses one rule; throws ScenarioError.
Rule parse_rule(std::string_view line);
// Parses a whole scenario; blank lines and lines starting with '#' are skipped.
Scenario parse_scenario(std::string_view text);

// The canonical text of a rule: parse_rule(format_rule(r)) gives r back.
std::string format_rule(const Rule& rule);

// The arguments as rules see them: joined by single blanks.
std::string command_line(const std::vector<std::string>& args);

// Answers a condition; the caller decides where paths lead.
using ConditionCheck = std::function<bool(const Condition&)>;

// The first rule whose glob matches the command line and whose conditions all hold.
const Rule* select_rule(const Scenario& scenario, const std::vector<std::string>& args, const ConditionCheck& holds);

// Signal names the scenario knows: TERM, KILL, SEGV, ABRT, INT, HUP, QUIT, PIPE, USR1, USR2.
std::optional<int> signal_number(std::string_view name);

}  // namespace fake_pelk
