// The JUnit XML report, written when the run ends.
#include <cstdio>
#include <ostream>
#include <string_view>

#include "report.h"

namespace harness {
namespace {

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence of an XML character at s[i], or 0.
std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return length;
}

// Escapes text for XML 1.0. Characters XML cannot hold at all (most C0 controls, broken
// UTF-8) become visible stand-ins rather than making the report unreadable.
std::string xml_escape(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t length = utf8_char_length(s, i); length > 0) {
        out.append(s.substr(i, length));
        i += length;
      } else {
        append_code_point(out, U'\uFFFD');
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
    std::size_t failed = 0;
    for (const Result& r : run.results) failed += r.outcome == Outcome::Passed ? 0 : 1;
    const std::string name = xml_escape(suite_, true);
    const std::string head = "tests=\"" + std::to_string(run.results.size()) + "\" failures=\"" +
                             std::to_string(failed) + "\" errors=\"0\" time=\"" + format_seconds(run.seconds, 3) + "\"";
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
      xml_ << ">\n      <failure type=\"" << (r.outcome == Outcome::TimedOut ? "timeout" : "failure")
           << "\" message=\"" << xml_escape(first_line, true) << "\">" << xml_escape(r.message, false)
           << "</failure>\n    </testcase>\n";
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
