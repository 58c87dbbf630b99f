/*
 * Parses the text of the fault table into Fault rows and stops at the first mistake. parse_table
 * walks the lines once, splits them into key and rest, and applies each to the newest row, with
 * fake_pelk's tokenizer and rule parser for quoted strings and rules. The Own record tracks what
 * the current row said itself, so that 'like' can copy an earlier row and later lines replace
 * parts of it. Checks that need the whole row wait for the next 'fault' line or the end of the
 * text, when finish runs.
 */
#include "faults/table.h"

#include <algorithm>
#include <set>

#include "fake_pelk/scenario.h"

namespace faults {

namespace {

using fake_pelk::Token;

[[noreturn]] void error(const std::string& message) { throw TableError(message); }

// Also drops a trailing '\r', so a table with CRLF line ends reads the same. The result is a view
// into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<Token> tokens_of(std::string_view rest) {
  // A tokenizer error becomes a TableError with the same text; parse_table adds the line number.
  try {
    return fake_pelk::tokenize(rest);
  } catch (const fake_pelk::ScenarioError& e) {
    error(e.what());
  }
}

std::vector<std::string> words(std::string_view key, std::string_view rest) {
  std::vector<std::string> out;
  for (Token& t : tokens_of(rest)) {
    if (t.kind != Token::Kind::Word) error(std::string(key) + " takes bare words only");
    out.push_back(std::move(t.text));
  }
  return out;
}

ExpectedFailure parse_failure(std::string_view rest) {
  std::vector<Token> tokens = tokens_of(rest);
  if (tokens.empty() || tokens[0].kind != Token::Kind::Word) error("fail needs a case name");
  ExpectedFailure f{tokens[0].text, {}};
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    MessageCheck::Kind kind = MessageCheck::Kind::Starts;
    if (tokens[i].kind == Token::Kind::Word) {
      const std::string& w = tokens[i].text;
      if (w == "is")
        kind = MessageCheck::Kind::Is;
      else if (w == "has")
        kind = MessageCheck::Kind::Has;
      else if (w == "ends")
        kind = MessageCheck::Kind::Ends;
      else if (w != "starts")
        error("unknown message check '" + w + "' (starts, is, has or ends)");
      // Step from the word onto its string; a check word at the end of the line has none.
      if (++i >= tokens.size()) error("'" + w + "' needs a quoted string");
    }
    if (tokens[i].kind != Token::Kind::String) error("fail: expected a quoted message");
    // Adjacent strings form one text, and the next word starts another check: "setup should" "
    // exit 0" has "exit code: " "1" gives Starts 'setup should exit 0' and Has 'exit code: 1'.
    std::string text = tokens[i].text;
    while (i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::String) text += tokens[++i].text;
    f.checks.push_back({kind, std::move(text)});
  }
  if (f.checks.empty()) error("fail " + f.test_case + ": say what its message must be");
  return f;
}

DocumentChange parse_document(std::string_view rest) {
  std::vector<Token> tokens = tokens_of(rest);
  if (tokens.size() < 2 || tokens[0].kind != Token::Kind::Word || tokens[1].kind != Token::Kind::Word) {
    error("document takes a path and replace, append or remove");
  }
  DocumentChange c{DocumentChange::Kind::Remove, tokens[0].text, {}, {}};
  if (c.path.starts_with('/') || c.path.find("..") != std::string::npos) error("document path must be relative");
  auto joined = [&](std::size_t from) {
    if (from >= tokens.size()) error("document " + c.path + " " + tokens[1].text + " needs a quoted string");
    std::string text;
    for (std::size_t k = from; k < tokens.size(); ++k) {
      if (tokens[k].kind != Token::Kind::String) error("document: expected a quoted string");
      text += tokens[k].text;
    }
    return text;
  };
  const std::string& verb = tokens[1].text;
  if (verb == "remove") {
    if (tokens.size() != 2) error("document PATH remove takes nothing more");
  } else if (verb == "append") {
    c.kind = DocumentChange::Kind::Append;
    c.to = joined(2);
  } else if (verb == "replace") {
    c.kind = DocumentChange::Kind::Replace;
    if (tokens.size() < 4 || tokens[2].kind != Token::Kind::String) error("document PATH replace \"OLD\" \"NEW\"");
    // OLD is exactly one string, while the strings after it join into NEW.
    c.from = tokens[2].text;
    if (c.from.empty()) error("document PATH replace needs a non-empty OLD");
    c.to = joined(3);
  } else {
    error("unknown document change '" + verb + "' (replace, append or remove)");
  }
  return c;
}

void finish(const Fault& f) {
  if (f.failures.empty() && f.passes.empty() && !f.others_pass) {
    error("fault " + f.name + " expects nothing (add fail and pass lines)");
  }
  if (!f.documents.empty() && (!f.scenario.empty() || f.suite != "fake")) {
    error("fault " + f.name + " alters documents; it runs its own build and takes no scenario or suite");
  }
  // expect_own has already dropped inherited expectations of a case the row names again, so a
  // repeat here is one the row made itself.
  std::set<std::string> named;
  auto name_once = [&](const std::string& c) {
    if (!named.insert(c).second) error("fault " + f.name + " names case " + c + " twice");
  };
  for (const auto& x : f.failures) name_once(x.test_case);
  for (const auto& x : f.passes) name_once(x);
}

// What a row gave itself, as against what it took over from the row it is like.
struct Own {
  bool keys = false;  // any line after `fault`
  bool why = false, gap = false, args = false;
  // Doubles as the index in the scenario where the next own rule goes: 0 for the first, 1 for the
  // second, so own rules keep their written order ahead of those taken over.
  std::size_t rules = 0;
  std::set<std::string> cases;
};

// The first `why`/`gap`/`args` line of a row replaces what it took over; further lines add.
void own_once(bool& own, auto& value) {
  if (!own) value = {};
  own = true;
}

// A row's own expectation of a case replaces the one it took over.
void expect_own(Fault& f, Own& own, const std::string& test_case) {
  // Only the first mention clears. A second one leaves the first in place, so finish sees both and
  // reports the case as named twice.
  if (own.cases.insert(test_case).second) {
    std::erase_if(f.failures, [&](const ExpectedFailure& x) { return x.test_case == test_case; });
    std::erase(f.passes, test_case);
  }
}

}  // namespace

std::vector<Fault> parse_table(std::string_view text) {
  std::vector<Fault> table;
  std::set<std::string> names;
  Own own;
  int number = 0;
  auto check_last = [&] {
    if (table.empty()) return;
    try {
      finish(table.back());
    } catch (const TableError& e) {
      throw TableError("line " + std::to_string(table.back().line) + ": " + e.what());
    }
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without '\n' ends the loop by emptying the text.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines count too, so the number matches the text as written.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::size_t gap = line.find_first_of(" \t");
    std::string_view key = line.substr(0, gap);
    std::string_view rest = gap == std::string_view::npos ? std::string_view() : trim(line.substr(gap));
    // Outside the try below: the error already carries the finished row's line, and the catch
    // would put the current line in front of it.
    if (key == "fault") check_last();
    try {
      if (key == "fault") {
        if (!valid_name(rest)) error("a fault's name is lower-case letters, digits and '_'");
        if (!names.insert(std::string(rest)).second) error("fault " + std::string(rest) + " is there twice");
        table.push_back(Fault{});
        table.back().name = rest;
        table.back().line = number;
        own = Own{};
        // Skips setting own.keys, which leaves room for a 'like' on the next line.
        continue;
      }
      if (table.empty()) error("'" + std::string(key) + "' before the first 'fault' line");
      // Taken afresh for each line, as push_back may move the rows.
      Fault& f = table.back();
      if (key == "like") {
        std::vector<std::string> w = words(key, rest);
        if (w.size() != 1) error("like takes one row name");
        if (own.keys) error("like must come right after the fault line");
        // Only a row above: a row cannot be like itself, and rows cannot be like each other.
        auto above = std::find_if(table.begin(), table.end() - 1, [&](const Fault& r) { return r.name == w[0]; });
        if (above == table.end() - 1) error("like " + w[0] + ": no row above has that name");
        // The copy brings the other row's name and line with it; both are put back so that errors
        // point at this row.
        Fault copy = *above;
        copy.name = f.name;
        copy.line = f.line;
        f = std::move(copy);
      } else if (key == "why") {
        own_once(own.why, f.why);
        f.why += (f.why.empty() ? "" : " ") + std::string(rest);
      } else if (key == "gap") {
        own_once(own.gap, f.gap);
        f.gap += (f.gap.empty() ? "" : " ") + std::string(rest);
      } else if (key == "suite") {
        std::vector<std::string> w = words(key, rest);
        if (w.size() != 1) error("suite takes one name");
        f.suite = w[0];
      } else if (key == "args") {
        own_once(own.args, f.args);
        for (std::string& a : words(key, rest)) f.args.push_back(std::move(a));
      } else if (key == "on") {
        // Called just for its exception: a malformed rule is reported at its line, while the
        // scenario keeps the text.
        fake_pelk::parse_rule(rest);
        // Before the rules taken over: fake_pelk follows the first rule that matches.
        f.scenario.emplace(f.scenario.begin() + static_cast<std::ptrdiff_t>(own.rules++), rest);
      } else if (key == "document") {
        f.documents.push_back(parse_document(rest));
      } else if (key == "fail") {
        ExpectedFailure failure = parse_failure(rest);
        // Must come before the push_back, or it would erase the new entry too.
        expect_own(f, own, failure.test_case);
        f.failures.push_back(std::move(failure));
      } else if (key == "pass") {
        for (std::string& c : words(key, rest)) {
          // The word 'others' is reserved here: it sets a flag and cannot name a case on a pass
          // line.
          if (c == "others") {
            f.others_pass = true;
          } else {
            expect_own(f, own, c);
            f.passes.push_back(std::move(c));
          }
        }
      } else {
        error("unknown key '" + std::string(key) + "'");
      }
      own.keys = true;
    } catch (const TableError& e) {
      throw TableError("line " + std::to_string(number) + ": " + e.what());
    } catch (const fake_pelk::ScenarioError& e) {
      throw TableError("line " + std::to_string(number) + ": " + e.what());
    }
  }
  // No 'fault' line follows the last row to trigger its check.
  check_last();
  return table;
}

}  // namespace faults
