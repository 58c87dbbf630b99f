/*
 * Turns a runner's JUnit report into results by case and compares them with what a Fault row
 * expects. parse_junit feeds the whole report to expat, whose callbacks fill a JunitReader. judge
 * takes the resulting map and returns an entry for each mismatch, so an empty list means the row
 * holds. selection gives the names a row mentions, unless the row also speaks for the cases it
 * does not name.
 */
#include "faults/verdict.h"

#include <expat.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "fake_pelk/scenario.h"

namespace faults {

namespace {

// The report as expat reads it: each <testcase>, and the text of a <failure> or <error> in it.
struct JunitReader {
  std::map<std::string, CaseResult> results;
  std::string current;  // the case being read
  bool in_failure = false;

  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* r = static_cast<JunitReader*>(data);
    if (std::strcmp(name, "testcase") == 0) {
      r->current.clear();
      // expat passes attributes as name, value, name, value and a null at the end.
      for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
        if (std::strcmp(a[0], "name") == 0) r->current = a[1];
      }
      // A case counts as passed until a failure or error element inside it says otherwise.
      r->results[r->current] = CaseResult{true, {}};
    } else if (std::strcmp(name, "failure") == 0 || std::strcmp(name, "error") == 0) {
      CaseResult& result = r->results[r->current];
      result.passed = false;
      // If a case has several such elements, the last one's text is kept.
      result.message.clear();
      r->in_failure = true;
    }
  }
  static void end(void* data, const XML_Char* name) {
    auto* r = static_cast<JunitReader*>(data);
    if (std::strcmp(name, "failure") == 0 || std::strcmp(name, "error") == 0) r->in_failure = false;
  }
  static void text(void* data, const XML_Char* s, int length) {
    auto* r = static_cast<JunitReader*>(data);
    // expat may split one text over several calls, at line breaks for example, so the pieces are
    // appended.
    if (r->in_failure) r->results[r->current].message.append(s, static_cast<std::size_t>(length));
  }
};

bool check_holds(const MessageCheck& check, std::string_view message) {
  switch (check.kind) {
    case MessageCheck::Kind::Starts:
      return message.starts_with(check.text);
    case MessageCheck::Kind::Is:
      return message == check.text;
    case MessageCheck::Kind::Has:
      return message.find(check.text) != std::string_view::npos;
    case MessageCheck::Kind::Ends:
      return message.ends_with(check.text);
  }
  return false;
}

const char* check_word(MessageCheck::Kind kind) {
  switch (kind) {
    case MessageCheck::Kind::Starts:
      return "start with";
    case MessageCheck::Kind::Is:
      return "be";
    case MessageCheck::Kind::Has:
      return "contain";
    case MessageCheck::Kind::Ends:
      return "end with";
  }
  return "";
}

// Reports keep their size bounded: a message of several MB is shown by its ends.
std::string shown(std::string_view message) {
  constexpr std::size_t kEnd = 400;
  // Up to 800 bytes are shown whole; 801 bytes give the first and last 400 and the total size.
  if (message.size() <= 2 * kEnd) return fake_pelk::quote(message);
  return fake_pelk::quote(message.substr(0, kEnd)) + " ... (" + std::to_string(message.size()) + " bytes) ... " +
         fake_pelk::quote(message.substr(message.size() - kEnd));
}

}  // namespace

std::map<std::string, CaseResult> parse_junit(std::string_view xml) {
  // The unique_ptr frees the parser on the throwing paths too.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) throw std::runtime_error("cannot make an XML parser");
  JunitReader reader;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &JunitReader::start, &JunitReader::end);
  XML_SetCharacterDataHandler(parser.get(), &JunitReader::text);
  // XML_TRUE marks this as the final piece, so a report that was cut off is an error too.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    throw std::runtime_error(std::string("the JUnit report is not well-formed XML: ") +
                             XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  return std::move(reader.results);
}

std::vector<std::string> selection(const Fault& fault) {
  // Unnamed cases matter to such a row, so it gives no names to pick from.
  if (fault.others_pass) return {};
  std::vector<std::string> names;
  for (const auto& f : fault.failures) names.push_back(f.test_case);
  for (const auto& p : fault.passes) names.push_back(p);
  return names;
}

std::vector<std::string> judge(const Fault& fault, const std::map<std::string, CaseResult>& results) {
  std::vector<std::string> problems;
  std::set<std::string> named;
  for (const ExpectedFailure& expected : fault.failures) {
    // Noted before the lookup, so the last loop does not report the case a second time.
    named.insert(expected.test_case);
    auto it = results.find(expected.test_case);
    if (it == results.end()) {
      problems.push_back(expected.test_case + " did not run");
    } else if (it->second.passed) {
      problems.push_back(expected.test_case + " passed, but must fail");
    } else {
      // Each check that does not hold gets its own entry, with the message beside it.
      for (const MessageCheck& check : expected.checks) {
        if (check_holds(check, it->second.message)) continue;
        problems.push_back(expected.test_case + " failed, but its message must " + check_word(check.kind) + " " +
                           shown(check.text) + "\n    its message: " + shown(it->second.message));
      }
    }
  }
  for (const std::string& name : fault.passes) {
    named.insert(name);
    auto it = results.find(name);
    if (it == results.end()) {
      problems.push_back(name + " did not run");
    } else if (!it->second.passed) {
      problems.push_back(name + " failed, but must pass: " + shown(it->second.message));
    }
  }
  // Without 'others' the mere presence of an unnamed case is a problem; with it only a failure is.
  // For a row that names just native_stop_all, a report that also has native_setup yields a
  // problem for it, passed or not.
  for (const auto& [name, result] : results) {
    if (named.count(name)) continue;
    if (!fault.others_pass) {
      problems.push_back(name + " ran, but the row does not name it");
    } else if (!result.passed) {
      problems.push_back(name + " failed, but must pass (others): " + shown(result.message));
    }
  }
  return problems;
}

}  // namespace faults
