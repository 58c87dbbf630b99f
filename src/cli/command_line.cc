/*
 * Reads argv against a tree of Command descriptions, and writes the help and the command list from
 * that same tree. Parser walks down the subcommands, adding each to the path, then reads the words
 * of the last one. Texts are stored first and checked for choices and numbers at the end, so the
 * accessors of Line only look up values that passed. A wrong line throws a UsageError carrying the
 * path reached, while a handler asking for a number its command does not describe gets a
 * logic_error.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pelk::cli {

namespace {

constexpr std::size_t kHelpColumn = 30;

bool is_help(std::string_view word) { return word == "-h" || word == "--help"; }
// A lone "-" is an argument, but "-5" counts as an option, so a negative number given as an
// argument has to come after "--".
bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// "  left" padded to the help column, then the help.
std::string help_row(std::string_view left, std::string_view help) {
  std::string row = "  ";
  row += left;
  // The size includes the two leading spaces: "-h,--help" makes 11 and gets 19 more. A left part
  // of 28 characters or longer still gets one space, so the columns never run together.
  row.append(row.size() < kHelpColumn ? kHelpColumn - row.size() : 1, ' ');
  row += help;
  row += '\n';
  return row;
}

std::string option_left(const Option& option) {
  std::string left;
  // A short name of zero means that the option has none.
  if (option.short_name) ((left += '-') += option.short_name) += ',';
  left += option.name;
  if (!option.value_name.empty()) (left += ' ') += option.value_name;
  return left;
}

// A bound of a Number as a person writes it: "86400", "1e9".
std::string bound_text(double bound, bool whole) {
  if (whole) return std::to_string(static_cast<std::uint64_t>(bound));
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  std::string written = text;
  // %g writes an exponent as "e+09".
  if (const std::size_t e = written.find("e+"); e != std::string::npos) {
    // In "1e+09" the 'e' is at 1 and the '9' at 4, so two characters from 2 on are erased, giving
    // "1e9"; "1e+100" loses only its plus sign. Negative exponents are left as they are.
    const std::size_t digits = written.find_first_not_of('0', e + 2);
    written.erase(e + 1, (digits == std::string::npos ? written.size() : digits) - e - 1);
  }
  return written;
}

// "a whole number of seconds from 1 to 86400", "a number of bytes of at least 1024".
std::string expected_number(const Number& number) {
  std::string text(number.what);
  // An infinite upper bound stands for no upper bound, and is left out of the text.
  if (std::isinf(number.most)) return text + " of at least " + bound_text(number.least, number.whole);
  return text + " from " + bound_text(number.least, number.whole) + " to " + bound_text(number.most, number.whole);
}

// "text or jsonl", "a, b or c".
std::string expected_choice(const std::vector<std::string_view>& choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

// The number `text` as `number` reads it, when it is one and within its bounds.
std::optional<double> read_number(const std::string& text, const Number& number, std::uint64_t& whole) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // Cleared because strtoull and strtod report overflow through errno and never reset it
  // themselves.
  errno = 0;
  double value = 0;
  if (number.whole) {
    // strtoull would take "-5" for a huge number.
    if (text.front() == '-') return std::nullopt;
    whole = std::strtoull(text.c_str(), &end, 10);
    // The double serves the bounds check. Above 2^53 it may be rounded, so the exact integer goes
    // back through the whole parameter.
    value = static_cast<double>(whole);
  } else {
    value = std::strtod(text.c_str(), &end);
  }
  // The end pointer refuses trailing text such as "10s", errno refuses overflow, and isfinite
  // refuses the "inf" and "nan" that strtod reads; a nan would slip past both comparisons.
  if (*end != '\0' || errno != 0 || !std::isfinite(value) || value < number.least || value > number.most) {
    return std::nullopt;
  }
  return value;
}

// "live signoff": the path without the program's name.
std::string command_words(const CommandPath& path) {
  std::string words;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!words.empty()) words += ' ';
    words += path[i]->name;
  }
  return words;
}

}  // namespace

// The result points into the tree itself, so the tree must stay unchanged for as long as a path
// made of such pointers is in use.
const Command* Command::subcommand(std::string_view word) const {
  for (const Command& sub : subcommands) {
    if (sub.name == word) return &sub;
  }
  return nullptr;
}

const Option* Command::option(std::string_view option_name) const {
  for (const Option& option : options) {
    if (option.name == option_name) return &option;
  }
  return nullptr;
}

// The last value given wins. A flag is stored with an empty text, so being present is what counts.
std::optional<std::string> Line::value(std::string_view option) const {
  auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Every value in the order given. Flags are not recorded here, so for them the list is empty.
std::vector<std::string> Line::values(std::string_view option) const {
  auto it = every_value_.find(option);
  return it == every_value_.end() ? std::vector<std::string>{} : it->second;
}

void Line::add_value(const std::string& option, std::string value) {
  // Copied here first, since the next line moves the value away.
  values_[option] = value;
  every_value_[option].push_back(std::move(value));
}

std::optional<std::string> Line::argument(std::string_view name) const {
  auto it = arguments_.find(name);
  if (it == arguments_.end()) return std::nullopt;
  return it->second;
}

// Guards against a mistake in the program, not in the user's line: the option must be described as
// a number of the same kind as the accessor that asks.
void Line::require_number(std::string_view option, bool whole) const {
  const Option* described = path_.empty() ? nullptr : path_.back()->option(option);
  if (!described || !described->number || described->number->whole != whole) {
    throw std::logic_error(std::string(option) + " takes no " + (whole ? "whole " : "") + "number");
  }
}

std::optional<std::uint64_t> Line::whole(std::string_view option) const {
  require_number(option, true);
  auto it = wholes_.find(option);
  if (it == wholes_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Line::number(std::string_view option) const {
  require_number(option, false);
  auto it = numbers_.find(option);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

// The message is prefixed with the command's words, as in "read: ..."; at the root there are none
// and it stands alone.
void Line::fail(const std::string& message) const {
  std::string where = command_words(path_);
  throw UsageError(path_, where.empty() ? message : where + ": " + message);
}

class Parser {
 public:
  // Skips the program's name, so argc must be at least 1. The words are views into argv, which
  // must outlive the parser.
  Parser(const Command& root, int argc, const char* const* argv) : argv_(argv + 1, argv + argc) {
    parsed_.line.path_.push_back(&root);
  }

  ParsedLine parse() {
    std::size_t next = 0;
    // Only a command without subcommands gets past this loop, so options are read for the last
    // command alone.
    while (!command().subcommands.empty()) {
      if (next == argv_.size()) fail("a command is required");
      std::string_view word = argv_[next++];
      if (is_help(word)) return ask(ParsedLine::Ask::Help);
      // Asked for only directly after the program's name; further down it is a word like any
      // other.
      if (parsed_.line.path_.size() == 1 && word == "--version") return ask(ParsedLine::Ask::Version);
      // Cut at '=' so that the message names the option without its value.
      if (is_option(word)) fail("unknown option '" + std::string(word.substr(0, word.find('='))) + "'");
      const Command* sub = command().subcommand(word);
      if (!sub) fail("unknown command '" + std::string(word) + "'");
      parsed_.line.path_.push_back(sub);
    }
    // Looked for before the words are read, so help is shown even when other words are wrong or an
    // argument is missing. It wins as well where the word follows an option that takes a value.
    for (std::size_t i = next; i < argv_.size() && argv_[i] != "--"; ++i) {
      if (is_help(argv_[i])) return ask(ParsedLine::Ask::Help);
    }
    if (command().takes_words) {
      read_words(next);
    } else {
      read_options_and_arguments(next);
    }
    return std::move(parsed_);
  }

 private:
  const Command& command() const { return *parsed_.line.path_.back(); }

  // The path reached so far goes along, so help can be given for that command. The result is moved
  // out, so a Parser can be used only once.
  ParsedLine ask(ParsedLine::Ask what) {
    parsed_.ask = what;
    return std::move(parsed_);
  }

  [[noreturn]] void fail(const std::string& message) const { parsed_.line.fail(message); }

  void read_words(std::size_t next) {
    bool dropped_separator = false;
    for (; next < argv_.size(); ++next) {
      // Only the first "--" is dropped: "a -- b -- c" is kept as a, b, -- and c.
      if (!dropped_separator && argv_[next] == "--") {
        dropped_separator = true;
        continue;
      }
      parsed_.line.words_.emplace_back(argv_[next]);
    }
  }

  void read_options_and_arguments(std::size_t next) {
    const std::vector<Argument>& arguments = command().arguments;
    std::size_t filled = 0;
    bool only_arguments = false;
    for (; next < argv_.size(); ++next) {
      std::string_view word = argv_[next];
      // After it every word is an argument, even one that begins with '-' or a second "--".
      if (!only_arguments && word == "--") {
        only_arguments = true;
      } else if (!only_arguments && is_option(word)) {
        // read_option returns the index of the last word it used, and the loop's own step moves
        // past it.
        next = read_option(next);
      } else {
        if (filled == arguments.size()) fail("unexpected argument '" + std::string(word) + "'");
        parsed_.line.arguments_[std::string(arguments[filled++].name)] = word;
      }
    }
    // Arguments are filled from left to right, so the ones still missing are at the end of the
    // list.
    for (; filled < arguments.size(); ++filled) {
      if (arguments[filled].required) fail(std::string(arguments[filled].name) + " is required");
    }
    // Comes last, when the final value of each option is known; a value that a later one replaced
    // is not checked.
    check_values();
  }

  // The last value of each option that takes a choice or a number, in the command's order.
  void check_values() {
    for (const Option& option : command().options) {
      const std::optional<std::string> value = parsed_.line.value(option.name);
      if (!value) continue;
      const std::string name(option.name);
      if (!option.choices.empty() &&
          std::find(option.choices.begin(), option.choices.end(), *value) == option.choices.end()) {
        fail(name + ": expected " + expected_choice(option.choices) + ", got '" + *value + "'");
      }
      if (!option.number) continue;
      std::uint64_t whole = 0;
      const std::optional<double> number = read_number(*value, *option.number, whole);
      if (!number) fail(name + ": expected " + expected_number(*option.number) + ", got '" + *value + "'");
      // Stored by kind, in the map that whole() or number() will look in.
      if (option.number->whole) {
        parsed_.line.wholes_[name] = whole;
      } else {
        parsed_.line.numbers_[name] = *number;
      }
    }
  }

  // Reads the option at argv_[at] ("--name", "--name=value", "--name value", "-va"); returns
  // the index of its last word.
  std::size_t read_option(std::size_t at) {
    std::string_view word = argv_[at];
    if (word.substr(0, 2) == "--") {
      // Split at the first '=', so "--name=a=b" gives the value "a=b" and "--name=" an empty one.
      const std::size_t eq = word.find('=');
      const std::string name(word.substr(0, eq));
      const Option* option = command().option(name);
      if (!option) fail("unknown option '" + name + "'");
      // An option without a value name is a flag.
      if (option->value_name.empty()) {
        if (eq != std::string_view::npos) fail(name + " takes no value");
        parsed_.line.values_[name] = "";
      } else if (eq != std::string_view::npos) {
        parsed_.line.add_value(name, std::string(word.substr(eq + 1)));
      } else {
        // The next word is taken as the value whatever it looks like, even when it begins with
        // '-'.
        if (at + 1 == argv_.size()) fail(name + " needs a value (" + std::string(option->value_name) + ")");
        parsed_.line.add_value(name, std::string(argv_[++at]));
      }
      return at;
    }
    for (char letter : word.substr(1)) {
      const Option* option = nullptr;
      for (const Option& candidate : command().options) {
        // Only flags can be given by letter, so "-va" sets two of them and no letter can take a
        // value.
        if (candidate.short_name == letter && candidate.value_name.empty()) option = &candidate;
      }
      if (!option) fail("unknown option '-" + std::string(1, letter) + "'");
      parsed_.line.values_[std::string(option->name)] = "";
    }
    return at;
  }

  std::vector<std::string_view> argv_;
  ParsedLine parsed_;
};

// The result's path points into root, which must therefore outlive it.
ParsedLine parse_command_line(const Command& root, int argc, const char* const* argv) {
  return Parser(root, argc, argv).parse();
}

// Describes the last command of the path, which must not be empty; the earlier ones appear only in
// the usage line.
std::string help_text(const CommandPath& path) {
  const Command& command = *path.back();
  std::string text(command.summary);
  text += "\nUsage:";
  for (const Command* step : path) (text += ' ') += step->name;
  text += " [OPTIONS]";
  for (const Argument& argument : command.arguments) {
    // A required argument stands bare and an optional one in brackets, as in "read [OPTIONS]
    // [id]".
    if (argument.required) {
      (text += ' ') += argument.name;
    } else {
      ((text += " [") += argument.name) += ']';
    }
  }
  if (!command.subcommands.empty()) text += " SUBCOMMAND";
  text += "\n";
  if (!command.arguments.empty()) {
    text += "\nPositionals:\n";
    for (const Argument& argument : command.arguments) text += help_row(argument.name, argument.help);
  }
  text += "\nOptions:\n";
  text += help_row("-h,--help", "Print this help message and exit");
  for (const Option& option : command.options) text += help_row(option_left(option), option.help);
  if (!command.subcommands.empty()) {
    text += "\nSubcommands:\n";
    for (const Command& sub : command.subcommands) text += help_row(sub.name, sub.summary);
  }
  if (!command.footer.empty()) text += "\n" + command.footer + "\n";
  return text;
}

namespace {

// Goes depth first and writes one line a command, its full path and then its options, with a
// parent ahead of its subcommands.
void list_commands(const Command& command, const std::string& parents, std::string& out) {
  for (const Command& sub : command.subcommands) {
    std::string path = parents;
    if (!path.empty()) path += ' ';
    path += sub.name;
    out += path;
    for (const Option& option : sub.options) {
      (out += ' ') += option.name;
      if (option.short_name) (out += " -") += option.short_name;
    }
    out += '\n';
    list_commands(sub, path, out);
  }
}

}  // namespace

// The root has no line of its own, and the paths leave out its name.
std::string command_list(const Command& root) {
  std::string out;
  list_commands(root, "", out);
  return out;
}

}  // namespace pelk::cli
