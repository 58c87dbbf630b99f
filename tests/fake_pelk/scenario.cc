/*
 * Turns scenario text into rules, writes rules back as text, and picks the rule that answers a
 * command line. parse_scenario hands each rule line to parse_rule, which cuts off the glob at
 * "=>", tokenizes the rest, groups the tokens into Clauses at ';' and lets parse_condition or
 * parse_action build the typed values. format_rule goes the other way through quote and the
 * formatters, so a change to the syntax has to be made in both directions. Mistakes in the text
 * are thrown through error(), and select_rule reads the finished Scenario without changing it.
 */
#include "fake_pelk/scenario.h"

#include <fnmatch.h>
#include <signal.h>

#include <array>
#include <charconv>
#include <utility>

namespace fake_pelk {

namespace {

// A generous bound that still keeps a typo in a repeat count from eating the machine.
constexpr std::size_t kMaxStringBytes = 64u << 20;

// Knows no line number; parse_scenario puts it in front. Being [[noreturn]], it can end a function
// such as Clause::stream that otherwise returns a value.
[[noreturn]] void error(const std::string& message) { throw ScenarioError(message); }

// Does not count '\r', which trim and tokenize test for themselves.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Takes '\r' off as well, so that lines ending in "\r\n" parse: left in place, it would become
// part of the last word, and "exit 1\r" would fail as a number.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text has to be one decimal number: from_chars takes a leading '-' but no '+' or blank,
// and the end check refuses leftovers as in "5ms". A value too large for long long gets the same
// error.
long long parse_number(std::string_view text, const std::string& what) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    error(what + " must be a number, got '" + std::string(text) + "'");
  }
  return value;
}

// Reads the string literal starting at s[i] == '"', with an optional "*N" repeat after it.
std::string read_string(std::string_view s, std::size_t& i) {
  std::string bytes;
  // Steps over the opening quote. On return i stands just after the literal and its repeat, where
  // tokenize goes on.
  ++i;
  for (;;) {
    if (i >= s.size()) error("unterminated string");
    char c = s[i++];
    if (c == '"') break;
    if (c != '\\') {
      bytes += c;
      continue;
    }
    if (i >= s.size()) error("unterminated string");
    char e = s[i++];
    switch (e) {
      case '\\':
        bytes += '\\';
        break;
      case '"':
        bytes += '"';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      // Takes this one digit only, so "\012" is a zero byte followed by '1' and '2', not an octal
      // escape as in C.
      case '0':
        bytes += '\0';
        break;
      // Reads exactly two digits, so "\x41B" gives "AB", where C would take the B as a further
      // digit. quote() relies on this fixed width.
      case 'x': {
        int hi = i < s.size() ? hex_digit(s[i]) : -1;
        int lo = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        if (hi < 0 || lo < 0) error("\\x needs two hex digits");
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        error(std::string("unknown escape \\") + e);
    }
  }
  if (i < s.size() && s[i] == '*') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // With no digit after the '*' the text is empty, which parse_number refuses.
    long long count = parse_number(s.substr(start, i - start), "a repeat count");
    // Divides the limit rather than multiplying the length, which could overflow: for
    // "x"*99999999999 the quotient is 0, and 1 > 0 is refused. Testing count > 0 first keeps a
    // repeat of 0, which gives an empty string, from dividing by zero.
    if (count < 0 || (count > 0 && bytes.size() > kMaxStringBytes / static_cast<std::size_t>(count)))
      error("repeat makes a string of more than 64 MiB");
    std::string repeated;
    repeated.reserve(bytes.size() * static_cast<std::size_t>(count));
    for (long long k = 0; k < count; ++k) repeated += bytes;
    bytes = std::move(repeated);
  }
  // Without this, "x"y would pass as a string followed by the word y.
  if (i < s.size() && !is_blank(s[i]) && s[i] != ';') error("a string must be followed by a blank or ';'");
  return bytes;
}

// One action or condition: its tokens up to the next ';'.
class Clause {
 public:
  // Needs at least one token, the first of them a Word: verb() reads front() unchecked, and
  // parse_rule tests both beforehand. Indexes count the verb as 0, so arguments start at 1.
  explicit Clause(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  const std::string& verb() const { return tokens_.front().text; }
  std::size_t size() const { return tokens_.size(); }

  const std::string& word(std::size_t k, const char* what) const {
    if (k >= tokens_.size() || tokens_[k].kind != Token::Kind::Word) error(verb() + " needs " + what);
    return tokens_[k].text;
  }
  const std::string& string(std::size_t k) const {
    if (k >= tokens_.size() || tokens_[k].kind != Token::Kind::String) error(verb() + " needs a quoted string");
    return tokens_[k].text;
  }
  // Strings from k to the end, each one argument; nothing when there are none.
  std::optional<std::vector<std::string>> arguments_from(std::size_t k) const {
    // Keeps two cases apart: `real` alone gives nullopt, while `real ""` gives a vector holding
    // one empty string.
    if (k >= tokens_.size()) return std::nullopt;
    std::vector<std::string> out;
    for (; k < tokens_.size(); ++k) out.push_back(string(k));
    return out;
  }
  // Strings from k to the end, concatenated.
  std::string strings_from(std::size_t k) const {
    if (k >= tokens_.size()) error(verb() + " needs a quoted string");
    std::string bytes;
    for (; k < tokens_.size(); ++k) bytes += string(k);
    return bytes;
  }
  // n includes the verb, so `exit` checked against 2 reports that it takes 1 argument.
  void expect_size(std::size_t n) const {
    if (tokens_.size() != n) error(verb() + " takes " + std::to_string(n - 1) + " argument(s)");
  }
  Stream stream(std::size_t k) const {
    const std::string& name = word(k, "a stream (out or err)");
    if (name == "out") return Stream::Out;
    if (name == "err") return Stream::Err;
    error("unknown stream '" + name + "' (out or err)");
  }
  StatePath path(std::size_t k) const {
    std::string text = word(k, "a path");
    StatePath path;
    // Strips the prefix before the checks below, so that they judge what is left: "~//etc" becomes
    // "/etc" and "~/" becomes empty, and both are refused.
    if (text.starts_with("~/")) {
      path.in_home = true;
      text.erase(0, 2);
    }
    if (text.empty() || text.front() == '/') error("path '" + tokens_[k].text + "' must be relative");
    // Compares whole components, so "a/../b" is refused but a name such as "a..b" is accepted.
    for (const auto& part : std::filesystem::path(text)) {
      if (part == "..") error("path '" + tokens_[k].text + "' must not contain '..'");
    }
    path.relative = text;
    return path;
  }

 private:
  std::vector<Token> tokens_;
};

Condition parse_condition(const Clause& c) {
  // Token 0 is `if`, then come the path, the test and its text. Exists only fills the kind until
  // the test word has been read.
  Condition cond{Condition::Kind::Exists, c.path(1), {}};
  const std::string& test = c.word(2, "has, lacks, exists or missing");
  if (test == "has" || test == "lacks") {
    // Comes before string(3), so a missing text is reported as a wrong argument count. It also
    // limits a condition to one string, where `out` joins several.
    c.expect_size(4);
    cond.kind = test == "has" ? Condition::Kind::Has : Condition::Kind::Lacks;
    cond.text = c.string(3);
  } else if (test == "exists" || test == "missing") {
    c.expect_size(3);
    cond.kind = test == "exists" ? Condition::Kind::Exists : Condition::Kind::Missing;
  } else {
    error("unknown test '" + test + "' (has, lacks, exists or missing)");
  }
  return cond;
}

Action parse_action(const Clause& c) {
  const std::string& v = c.verb();
  // For verbs without arguments. The declared return type converts each of these structs to the
  // variant.
  auto plain = [&c](auto value) -> Action {
    c.expect_size(1);
    return value;
  };
  if (v == "out" || v == "err") return action::Write{v == "out" ? Stream::Out : Stream::Err, c.strings_from(1)};
  if (v == "read-stdin") return plain(action::ReadStdin{});
  if (v == "hang") return plain(action::Hang{});
  if (v == "real") return action::Real{c.arguments_from(1)};
  if (v == "exec") return action::Exec{c.arguments_from(1)};
  if (v == "flush") return plain(action::Flush{});
  if (v == "sleep" || v == "exit") {
    c.expect_size(2);
    long long n = parse_number(c.word(1, "a number"), v + "'s argument");
    if (v == "sleep") {
      // The range is tested on the long long, before the narrowing to int could change the value.
      if (n < 0 || n > 3'600'000) error("sleep takes 0 to 3600000 milliseconds");
      return action::Sleep{static_cast<int>(n)};
    }
    if (n < 0 || n > 255) error("exit takes a code from 0 to 255");
    return action::Exit{static_cast<int>(n)};
  }
  if (v == "kill") {
    c.expect_size(2);
    std::optional<int> sig = signal_number(c.word(1, "a signal"));
    if (!sig) error("unknown signal '" + c.word(1, "a signal") + "'");
    return action::Kill{*sig};
  }
  // Braced initializers run from left to right, so the first wrong argument is the one reported.
  if (v == "replace") return action::Replace{c.stream(1), c.string(2), c.strings_from(3)};
  // Has no type of its own: it is a Replace with an empty `to`, and ActionFormatter turns that
  // back into `drop`.
  if (v == "drop") {
    c.expect_size(3);
    return action::Replace{c.stream(1), c.string(2), ""};
  }
  if (v == "move") {
    c.expect_size(3);
    return action::Move{c.stream(1), c.stream(2)};
  }
  if (v == "touch" || v == "mkdir" || v == "rm" || v == "await") {
    c.expect_size(2);
    StatePath p = c.path(1);
    if (v == "await") return action::Await{p};
    if (v == "touch") return action::Touch{p};
    if (v == "mkdir") return action::MakeDir{p};
    return action::Remove{p};
  }
  if (v == "write") return action::WriteFile{c.path(1), c.strings_from(2)};
  error("unknown action '" + v + "'");
}

std::string format_path(const StatePath& p) { return (p.in_home ? "~/" : "") + p.relative; }
std::string format_stream(Stream s) { return s == Stream::Out ? "out" : "err"; }

std::string format_condition(const Condition& c) {
  std::string head = "if " + format_path(c.path);
  switch (c.kind) {
    case Condition::Kind::Has:
      return head + " has " + quote(c.text);
    case Condition::Kind::Lacks:
      return head + " lacks " + quote(c.text);
    case Condition::Kind::Exists:
      return head + " exists";
    case Condition::Kind::Missing:
      return head + " missing";
  }
  return head;
}

// Read in both directions, by signal_number and signal_name. The size has to equal the number of
// entries: with fewer entries the spare pairs would hold an empty name and 0, and
// signal_number("") would find them.
constexpr std::array<std::pair<std::string_view, int>, 10> kSignals{{
    {"TERM", SIGTERM},
    {"KILL", SIGKILL},
    {"SEGV", SIGSEGV},
    {"ABRT", SIGABRT},
    {"INT", SIGINT},
    {"HUP", SIGHUP},
    {"QUIT", SIGQUIT},
    {"PIPE", SIGPIPE},
    {"USR1", SIGUSR1},
    {"USR2", SIGUSR2},
}};

// Prefers the name, so `kill 9` is written back as `kill KILL`. A signal outside the table keeps
// its number, which signal_number reads as well.
std::string signal_name(int sig) {
  for (const auto& [name, number] : kSignals) {
    if (number == sig) return std::string(name);
  }
  return std::to_string(sig);
}

// Has an overload for each alternative of Action; std::visit does not compile when one is missing,
// so a new action needs its text here.
struct ActionFormatter {
  std::string operator()(const action::Write& a) const { return format_stream(a.stream) + " " + quote(a.bytes); }
  std::string operator()(const action::ReadStdin&) const { return "read-stdin"; }
  std::string operator()(const action::Sleep& a) const { return "sleep " + std::to_string(a.milliseconds); }
  std::string operator()(const action::Hang&) const { return "hang"; }
  std::string operator()(const action::Exit& a) const { return "exit " + std::to_string(a.code); }
  std::string operator()(const action::Kill& a) const { return "kill " + signal_name(a.signal); }
  std::string operator()(const action::Real& a) const { return "real" + arguments(a.args); }
  std::string operator()(const action::Exec& a) const { return "exec" + arguments(a.args); }
  std::string operator()(const action::Await& a) const { return "await " + format_path(a.path); }
  // Puts a blank before each argument, so an absent list adds nothing and `real` stays a bare
  // word.
  static std::string arguments(const std::optional<std::vector<std::string>>& args) {
    std::string out;
    if (args) {
      // Appended in two steps: `" " + quote(a)` trips g++ 12's -Wrestrict false positive at -O3.
      for (const std::string& a : *args) {
        out += ' ';
        out += quote(a);
      }
    }
    return out;
  }
  std::string operator()(const action::Replace& a) const {
    // `replace out "x" ""` parses to the same value, so it too comes out as `drop out "x"`.
    if (a.to.empty()) return "drop " + format_stream(a.stream) + " " + quote(a.from);
    return "replace " + format_stream(a.stream) + " " + quote(a.from) + " " + quote(a.to);
  }
  std::string operator()(const action::Move& a) const {
    return "move " + format_stream(a.from) + " " + format_stream(a.to);
  }
  std::string operator()(const action::Flush&) const { return "flush"; }
  std::string operator()(const action::Touch& a) const { return "touch " + format_path(a.path); }
  std::string operator()(const action::MakeDir& a) const { return "mkdir " + format_path(a.path); }
  std::string operator()(const action::WriteFile& a) const {
    return "write " + format_path(a.path) + " " + quote(a.bytes);
  }
  std::string operator()(const action::Remove& a) const { return "rm " + format_path(a.path); }
};

}  // namespace

// Each branch moves i forward, so the loop ends. A ';' or '#' inside quotes stays part of the
// string, because read_string consumes the literal whole.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c) || c == '\r') {
      ++i;
    } else if (c == ';') {
      tokens.push_back({Token::Kind::Semicolon, ";"});
      ++i;
    } else if (c == '"') {
      tokens.push_back({Token::Kind::String, read_string(s, i)});
    } else {
      // A word also ends at a quote, so out"a" gives the word `out` and then a string.
      std::size_t start = i;
      while (i < s.size() && !is_blank(s[i]) && s[i] != ';' && s[i] != '"') ++i;
      tokens.push_back({Token::Kind::Word, std::string(s.substr(start, i - start))});
    }
  }
  return tokens;
}

std::string quote(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up, and b >> 4 has to be
    // an index from 0 to 15. For 0xfe the digits are 'f' and 'e'.
    auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // A zero byte lands here too and is written "\x00", so a digit that follows it cannot be
        // misread.
        if (b < 0x20 || b >= 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::optional<int> signal_number(std::string_view name) {
  for (const auto& [known, number] : kSignals) {
    if (known == name) return number;
  }
  int number = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  // Accepts plain numbers from 1 to NSIG - 1 and nothing after the digits, so "0" and "9x" give
  // nullopt.
  if (ec == std::errc() && end == name.data() + name.size() && number > 0 && number < NSIG) return number;
  return std::nullopt;
}

Rule parse_rule(std::string_view line) {
  // Splits at the first "=>", so a pattern cannot contain one, while a string in an action can.
  std::size_t arrow = line.find("=>");
  if (arrow == std::string_view::npos) error("a rule needs '=>' between its pattern and its actions");
  Rule rule;
  // Only the ends are trimmed; blanks inside the pattern count when it is matched.
  rule.pattern = std::string(trim(line.substr(0, arrow)));
  if (rule.pattern.empty()) error("a rule needs a pattern before '=>' ('*' matches every command)");

  std::vector<Token> tokens = tokenize(line.substr(arrow + 2));
  if (tokens.empty()) error("a rule needs at least one action");
  // Starts with one open clause, so back() is valid from the first token on. Each ';' opens
  // another, so "exit 0;" leaves an empty last clause, which is refused below.
  std::vector<std::vector<Token>> clauses(1);
  for (Token& t : tokens) {
    if (t.kind == Token::Kind::Semicolon) {
      clauses.emplace_back();
    } else {
      clauses.back().push_back(std::move(t));
    }
  }
  for (auto& words : clauses) {
    if (words.empty()) error("empty action (two ';' in a row, or one at the end)");
    if (words.front().kind != Token::Kind::Word) error("an action starts with a word, not a string");
    Clause clause(std::move(words));
    if (clause.verb() == "if") {
      // Keeps conditions in front, the order in which format_rule writes them.
      if (!rule.actions.empty()) error("conditions ('if ...') come before the actions");
      rule.conditions.push_back(parse_condition(clause));
    } else {
      rule.actions.push_back(parse_action(clause));
    }
  }
  if (rule.actions.empty()) error("a rule needs at least one action after its conditions");
  return rule;
}

Scenario parse_scenario(std::string_view text) {
  Scenario scenario;
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counts skipped lines too, so that numbers agree with the text as an editor shows it.
    ++number;
    std::string_view body = trim(line);
    if (body.empty() || body.front() == '#') continue;
    try {
      scenario.rules.push_back(parse_rule(body));
      scenario.rules.back().line = number;
    } catch (const ScenarioError& e) {
      // The first malformed line ends the parse, and no partial Scenario is returned.
      throw ScenarioError("line " + std::to_string(number) + ": " + e.what());
    }
  }
  return scenario;
}

std::string format_rule(const Rule& rule) {
  std::string out = rule.pattern + " =>";
  const char* separator = " ";
  for (const Condition& c : rule.conditions) {
    out += separator + format_condition(c);
    separator = "; ";
  }
  for (const Action& a : rule.actions) {
    out += separator + std::visit(ActionFormatter{}, a);
    separator = "; ";
  }
  return out;
}

// Nothing is quoted, so {"a b"} and {"a", "b"} give the same line and no rule can tell them apart.
std::string command_line(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) line += ' ';
    line += args[k];
  }
  return line;
}

// Returns a pointer into scenario.rules, valid only while that vector lives unchanged, or nullptr
// when no rule fits.
const Rule* select_rule(const Scenario& scenario, const std::vector<std::string>& args, const ConditionCheck& holds) {
  std::string line = command_line(args);
  for (const Rule& rule : scenario.rules) {
    // The glob has to cover the whole line. With flags 0, '*' also matches '/' and a leading '.'.
    if (::fnmatch(rule.pattern.c_str(), line.c_str(), 0) != 0) continue;
    bool all = true;
    for (const Condition& c : rule.conditions) {
      // Asked only once the glob has matched, in written order up to the first condition that
      // fails. A rule without conditions is taken at once.
      if (!holds(c)) {
        all = false;
        break;
      }
    }
    if (all) return &rule;
  }
  return nullptr;
}

}  // namespace fake_pelk
