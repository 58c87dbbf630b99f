// What the runner's tests share: running it in-process on a command line, reading its console
// report back, a few case bodies, and the JUnit report parsed.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"

namespace harness_testing {

using Clock = std::chrono::steady_clock;
using harness::TestCase;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// argv for `prog args...`, null-terminated; points into `args`.
std::vector<const char*> make_argv(const std::vector<std::string>& args);

// harness::run on `prog args...`, its report and usage errors collected.
RunResult run_harness(const std::vector<std::string>& args, std::vector<TestCase> cases);

std::vector<std::string> lines_of(const std::string& text);
bool contains(const std::string& text, const std::string& part);

struct ResultLine {
  std::string name;
  std::string outcome;
  double seconds;
};

extern const std::regex kResultLine;

// The per-case result lines, in the order printed.
std::vector<ResultLine> result_lines(const std::string& out);
// Each case's outcome word by name; a case reported twice fails the test.
std::map<std::string, std::string> outcomes(const std::string& out);
// From the first "\nfailures:\n" up to the closing line, or "" when there is none.
std::string failures_section(const std::string& out);
// The last two lines: the libtest-style closing line and the plain count line.
std::pair<std::string, std::string> closing_lines(const std::string& out);
std::string closing_line_without_time(const std::string& line);

// Case bodies.
void pass();
void fail_multiline();
// Waits until the runner cancels the case.
void hang_until_cancelled();

// How often a case of selection_cases() ran.
extern std::atomic<int> g_runs;
std::vector<TestCase> selection_cases();

// Two thousand lines, the message of a case of mixed_cases().
std::string long_message();
// Passing cases and cases that fail in every way, out of order.
std::vector<TestCase> mixed_cases();

// A path below the test's temporary directory, unique to this process.
std::string temp_path(const std::string& name);

struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<XmlElement> children;
};

// Parses with Expat, which rejects anything not well-formed (bad characters, bad UTF-8).
std::optional<XmlElement> parse_xml(const std::string& document, std::string& error);

}  // namespace harness_testing
