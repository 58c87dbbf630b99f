/*
 * Runs the harness in-process on prepared cases and takes its printed report apart for assertions.
 * run_harness captures both streams as strings; the text helpers then cut captured output into
 * lines, results, a failures block and closing lines. The remaining code supplies test bodies with
 * known endings, case lists built from them, and an expat reader that turns XML into a tree.
 * Counting bodies share g_runs, which nothing here resets, so compare it with a value read or set
 * before the run.
 */
#include "harness/harness_testing.h"

#include <expat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace harness_testing {

using namespace std::chrono_literals;

// The pointers borrow from args, which must outlive the result and stay unmodified.
std::vector<const char*> make_argv(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"prog"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return argv;
}

RunResult run_harness(const std::vector<std::string>& args, std::vector<TestCase> cases) {
  std::vector<const char*> argv = make_argv(args);
  std::ostringstream out;
  std::ostringstream err;
  const auto start = Clock::now();
  RunResult r;
  // The count leaves out the closing null: one argument makes a vector of three and an argc of 2.
  r.status = harness::run(static_cast<int>(argv.size() - 1), argv.data(), std::move(cases), out, err);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "test a ... ok (0.012s)" yields "a", "ok" and 0.012.
const std::regex kResultLine(R"(test (.+) \.\.\. (ok|FAILED|TIMED OUT) \((\d+\.\d{3})s\))");

std::vector<ResultLine> result_lines(const std::string& out) {
  std::vector<ResultLine> results;
  for (const std::string& line : lines_of(out)) {
    std::smatch m;
    if (std::regex_match(line, m, kResultLine)) {
      results.push_back({m[1], m[2], std::stod(m[3])});
    }
  }
  return results;
}

std::map<std::string, std::string> outcomes(const std::string& out) {
  std::map<std::string, std::string> by_name;
  for (const ResultLine& r : result_lines(out)) {
    // On a duplicate the first outcome stays in the map and the test is marked failed, but parsing
    // goes on.
    EXPECT_TRUE(by_name.emplace(r.name, r.outcome).second) << r.name << " reported twice";
  }
  return by_name;
}

std::string failures_section(const std::string& out) {
  const auto begin = out.find("\nfailures:\n");
  const auto end = out.find("\ntest result: ");
  // Both markers begin with a newline, so the block keeps its leading newline and stops before the
  // one preceding the result line.
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  return out.substr(begin, end - begin);
}

std::pair<std::string, std::string> closing_lines(const std::string& out) {
  std::vector<std::string> lines = lines_of(out);
  if (lines.size() < 2) return {};
  return {lines[lines.size() - 2], lines.back()};
}

std::string closing_line_without_time(const std::string& line) {
  // Anchored at the end: "ok; finished in 0.12s" becomes "ok".
  static const std::regex kTime(R"(; finished in \d+\.\d\ds$)");
  std::string result = std::regex_replace(line, kTime, "");
  EXPECT_NE(result, line) << "no run time in: " << line;
  return result;
}

void pass() {}
void fail_multiline() { harness::fail("first line\nsecond line\n  indented third"); }

void hang_until_cancelled() {
  std::atomic<bool> cancelled{false};
  // Declared after the flag it captures by reference, so it is destroyed first. Without a cancel
  // call the loop never ends.
  harness::CancelHook hook([&] { cancelled = true; });
  while (!cancelled) std::this_thread::sleep_for(5ms);
}

std::atomic<int> g_runs{0};

namespace {

void counted() { ++g_runs; }
void fail_long() { harness::fail(long_message()); }
void throws_runtime_error() { throw std::runtime_error("runtime trouble: 42\n"); }
void throws_int() { throw 42; }

// A stack of elements still awaiting their end tag, innermost last; root is filled when the
// outermost one closes.
struct XmlParse {
  std::vector<XmlElement> open;
  std::optional<XmlElement> root;
};

}  // namespace

std::vector<TestCase> selection_cases() {
  // Unsorted: the listing must come out in byte order anyway.
  return {{"gamma", counted}, {"beta", counted}, {"alpha_beta", counted}, {"alpha", counted}};
}

std::string long_message() {
  std::string message;
  // Appended piece by piece: `"..." + std::string` trips g++ 12's -Wrestrict false positive at -O3.
  for (int i = 0; i < 2000; ++i) {
    message += i > 0 ? "\nline " : "line ";
    message += std::to_string(i);
  }
  return message;
}

// Byte order puts "B_upper_pass" before "a_pass", unlike a case-insensitive sort.
std::vector<TestCase> mixed_cases() {
  return {{"z_pass", pass},
          {"throws_runtime_error", throws_runtime_error},
          {"fail_multiline", fail_multiline},
          {"a_pass", pass},
          {"throws_int", throws_int},
          {"long_message", fail_long},
          {"B_upper_pass", pass}};
}

// The process id keeps concurrent test processes apart; within one process, equal names give the
// same path.
std::string temp_path(const std::string& name) { return testing::TempDir() + name + "." + std::to_string(::getpid()); }

std::optional<XmlElement> parse_xml(const std::string& document, std::string& error) {
  XmlParse parse;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &parse);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        XmlElement element;
        element.name = name;
        // Expat passes names and values alternately in one null-terminated array, hence the step
        // of two.
        for (int i = 0; attributes[i] != nullptr; i += 2) element.attributes[attributes[i]] = attributes[i + 1];
        static_cast<XmlParse*>(data)->open.push_back(std::move(element));
      },
      [](void* data, const XML_Char*) {
        auto& p = *static_cast<XmlParse*>(data);
        XmlElement element = std::move(p.open.back());
        p.open.pop_back();
        if (p.open.empty()) {
          p.root = std::move(element);
        } else {
          // A child joins its parent only once complete, so siblings keep document order.
          p.open.back().children.push_back(std::move(element));
        }
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int length) {
    auto& p = *static_cast<XmlParse*>(data);
    // Expat may split one text run over several calls, and s is not null-terminated. In
    // <a>x<b/>y</a>, a's text becomes "xy".
    if (!p.open.empty()) p.open.back().text.append(s, static_cast<std::size_t>(length));
  });
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok) {
    // Must be read before the parser is freed.
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser));
  }
  XML_ParserFree(parser);
  // Drops the tree even if root was already set, as when junk follows the closing tag.
  if (!ok) return std::nullopt;
  return parse.root;
}

}  // namespace harness_testing
