// pelk's command line: each command describes its words and options as data, one parser reads
// a line against them and one formatter writes the help. Kept small on purpose: a general
// parser's set-up and its iostreams' start-up each cost more than a sender's whole work.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk::cli {

// A word in a fixed place: "pelk setup <id>".
struct Argument {
  std::string_view name{};
  std::string_view help{};
  bool required = false;
};

// The number an option takes, read and checked by the parser: a whole number (digits, as strtoull
// reads them) or a finite decimal one (as strtod reads it), from `least` to `most`.
struct Number {
  bool whole = false;
  double least = 0;
  double most = std::numeric_limits<double>::infinity();
  std::string_view what{};  // "a number of seconds": what the number counts, for the error
};

// "--verbose" (with short name 'v': also "-v"), or with a value: "--timeout 5", "--timeout=5".
// A value that must be one of `choices`, or a `number`, is checked by the parser once the line is
// read, in the order of the command's options; one that does not fit fails the line with
// "<option>: expected <what>, got '<value>'".
struct Option {
  std::string_view name{};
  char short_name = '\0';
  std::string_view value_name{};  // empty for a flag
  std::string_view help{};
  std::vector<std::string_view> choices{};
  std::optional<Number> number{};
};

struct Command;
class Line;
class Context;

// The commands from the root to the chosen one; the root names the program.
using CommandPath = std::vector<const Command*>;

struct Command {
  std::string_view name{};
  std::string_view summary{};
  std::vector<Argument> arguments{};
  std::vector<Option> options{};
  std::string footer{};
  // Every word after the command's name is the command's own to read (options, "--" and all);
  // only a help option before "--" is the parser's.
  bool takes_words = false;
  // A command with subcommands needs exactly one of them.
  std::vector<Command> subcommands{};
  std::function<void(Context&, const Line&)> run{};

  const Command* subcommand(std::string_view word) const;
  const Option* option(std::string_view name) const;
};

// What the parser read for the chosen command.
class Line {
 public:
  bool flag(std::string_view option) const { return values_.find(option) != values_.end(); }
  // The last value given to `option`.
  std::optional<std::string> value(std::string_view option) const;
  // Every value given to `option`, in order (for an option that may be repeated).
  std::vector<std::string> values(std::string_view option) const;
  std::optional<std::string> argument(std::string_view name) const;
  // The value of an option that takes a number, as the parser read it: whole() for a whole number,
  // number() for any other. Asking for an option that takes no such number is a programming error
  // (std::logic_error).
  std::optional<std::uint64_t> whole(std::string_view option) const;
  std::optional<double> number(std::string_view option) const;
  // A takes_words command's words, in order, without the first "--".
  const std::vector<std::string>& words() const { return words_; }

  const CommandPath& path() const { return path_; }
  // Ends the command as a line that does not fit it, like the parser's own errors.
  [[noreturn]] void fail(const std::string& message) const;

 private:
  friend class Parser;
  CommandPath path_;
  void add_value(const std::string& option, std::string value);
  std::map<std::string, std::string, std::less<>> values_;  // a flag's value is ""
  std::map<std::string, std::vector<std::string>, std::less<>> every_value_;
  std::map<std::string, std::string, std::less<>> arguments_;
  std::map<std::string, std::uint64_t, std::less<>> wholes_;
  std::map<std::string, double, std::less<>> numbers_;
  std::vector<std::string> words_;
  void require_number(std::string_view option, bool whole) const;
};

// A line that does not fit its command; reported with that command's help, exit status 2.
class UsageError : public std::runtime_error {
 public:
  UsageError(CommandPath path, const std::string& message) : std::runtime_error(message), path_(std::move(path)) {}
  const CommandPath& path() const { return path_; }

 private:
  CommandPath path_;
};

struct ParsedLine {
  enum class Ask { Run, Help, Version };
  Ask ask = Ask::Run;
  Line line;  // its path ends at the command that runs or whose help is asked for
};

// `argv[1..]` read against `root`, whose options besides --help are --version alone. Throws
// UsageError.
ParsedLine parse_command_line(const Command& root, int argc, const char* const* argv);

// "<summary>\nUsage: pelk live signoff [OPTIONS] ..." and the sections below it.
std::string help_text(const CommandPath& path);

// One line per command below `root`: its path, then its options ("list --verbose -v --all -a").
std::string command_list(const Command& root);

}  // namespace pelk::cli
