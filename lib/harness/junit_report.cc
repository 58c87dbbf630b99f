// The JUnit XML report, written when the run ends.
#include <cstdio>
#include <ostream>
#include <string_view>

#include "harness/report.h"
#include "text/utf8.h"

namespace harness {
namespace {

// Length of the well-formed UTF-8 sequence of an XML character at s[i], or 0. U+FFFE and
// U+FFFF are valid UTF-8 but no XML characters.
std::size_t xml_char_length(std::string_view s, std::size_t i) {
  const text::Utf8Sequence sequence = text::next_utf8_sequence(s.substr(i));
  if (!sequence.valid) return 0;
  const std::string_view bytes = s.substr(i, sequence.length);
  return bytes == "\xEF\xBF\xBE" || bytes == "\xEF\xBF\xBF" ? 0 : sequence.length;
}

// Escapes text for XML 1.0. Characters XML cannot hold at all (most C0 controls, broken
// UTF-8) become visible stand-ins rather than making the report unreadable.
std::string xml_escape(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t length = xml_char_length(s, i); length > 0) {
        out.append(s.substr(i, length));
        i += length;
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is no XML character
        ++i;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Attribute values lose raw tabs and newlines to normalisation; text loses raw CRs.
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

class JunitReport : public Reporter {
 public:
  JunitReport(std::ostream& xml, std::string suite) : xml_(xml), suite_(std::move(suite)) {}

  void run_started(std::size_t, std::optional<std::uint64_t>) override {}
  void case_started(const std::string&) override {}
  void case_ended(const std::string&, const Result&) override {}

  void run_ended(const Summary& run) override {
    const std::string name = xml_escape(suite_, true);
    const std::string head = "tests=\"" + std::to_string(run.results.size()) + "\" failures=\"" +
                             std::to_string(run.conclusion.not_passed.size()) + "\" errors=\"0\" time=\"" +
                             format_seconds(run.seconds, 3) + "\"";
    xml_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<testsuites name=\"" << name << "\" " << head << ">\n"
         << "  <testsuite name=\"" << name << "\" " << head << ">\n";
    for (std::size_t i = 0; i < run.results.size(); ++i) {
      const Result& r = run.results[i];
      xml_ << "    <testcase name=\"" << xml_escape(run.names[i], true) << "\" classname=\"" << name << "\" time=\""
           << format_seconds(r.seconds, 3) << "\"";
      if (r.outcome == Outcome::Passed) {
        xml_ << "/>\n";
        continue;
      }
      const std::string_view first_line = std::string_view(r.message).substr(0, r.message.find('\n'));
      xml_ << ">\n      <failure type=\"" << (r.outcome == Outcome::TimedOut ? "timeout" : "failure") << "\" message=\""
           << xml_escape(first_line, true) << "\">" << xml_escape(r.message, false) << "</failure>\n    </testcase>\n";
    }
    xml_ << "  </testsuite>\n</testsuites>\n";
  }

 private:
  std::ostream& xml_;
  std::string suite_;
};

}  // namespace

std::unique_ptr<Reporter> junit_report(std::ostream& xml, std::string suite) {
  return std::make_unique<JunitReport>(xml, std::move(suite));
}

}  // namespace harness
