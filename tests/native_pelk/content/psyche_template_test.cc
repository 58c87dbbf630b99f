// The embedded template is the template file, and the file keeps the structure that the Psyche's
// wrapper relies on when it fills the placeholders in and parses the output.
#include "psyche_template.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project.h"

namespace native_pelk {
namespace {

const std::string kTemplateFile = "plugin/qev/prompts/psyche.md";

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Line number of the only line that is exactly `line`; -1 when there is none or more than one.
long line_of(std::string_view text, std::string_view line) {
  long found = -1, number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == line) {
      if (found >= 0) return -1;
      found = number;
    }
    ++number;
    start = end + 1;
  }
  return found;
}

// Each section opens and closes on a line of its own, once, after the previous one closed.
void expect_sections_in_order(std::string_view text, const std::vector<std::string>& names) {
  long previous_close = -1;
  for (const std::string& name : names) {
    long open = line_of(text, "<" + name + ">");
    long close = line_of(text, "</" + name + ">");
    EXPECT_GE(open, 0) << "<" << name << "> must be a line of its own, once";
    EXPECT_GT(close, open) << "</" << name << "> must close <" << name << "> on a line of its own, once";
    EXPECT_GT(open, previous_close) << "<" << name << "> is out of order";
    previous_close = close;
  }
}

// Offset of the first line that is exactly `line`, or npos.
std::size_t line_offset(std::string_view text, const std::string& line) {
  if (text.starts_with(line + "\n")) return 0;
  std::size_t at = text.find("\n" + line + "\n");
  return at == std::string_view::npos ? at : at + 1;
}

// The text between the lines <name> and </name>; empty when the section is missing.
std::string_view section(std::string_view text, const std::string& name) {
  std::size_t begin = line_offset(text, "<" + name + ">");
  std::size_t end = line_offset(text, "</" + name + ">");
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  return text.substr(begin, end - begin);
}

TEST(PsycheTemplate, IsTheTemplateFileByteForByte) {
  std::string file = read_utf8_file(project_root() / kTemplateFile);
  EXPECT_EQ(file.size(), kPsycheTemplate.size());
  EXPECT_TRUE(file == kPsycheTemplate) << "the embedded template differs from " << kTemplateFile
                                       << "; rebuild native_pelk after editing it";
}

TEST(PsycheTemplate, SectionsInOrder) {
  expect_sections_in_order(kPsycheTemplate,
                           {"identity", "tool_access", "rules", "passive_context_protocol", "input", "first_invocation",
                            "handling", "output_envelope", "absorption", "context_save"});
  expect_sections_in_order(section(kPsycheTemplate, "handling"),
                           {"commune", "echo_commune", "schedule_pulse", "pulse_trigger", "user_directive",
                            "self_request", "other_agents", "init_signoff", "git_warning"});
}

// The wrapper fills in exactly these three; any other {{...}} would reach the model unfilled.
TEST(PsycheTemplate, PlaceholdersAreTheThreeTheWrapperFills) {
  EXPECT_EQ(count(kPsycheTemplate, "{{psyche_id}}"), 3u);
  EXPECT_EQ(count(kPsycheTemplate, "{{period}}"), 1u);
  for (std::string name : {"identity", "input", "first_invocation", "absorption", "context_save"}) {
    EXPECT_NE(section(kPsycheTemplate, name).find("{{self_id}}"), std::string_view::npos) << name;
  }
  std::string text(kPsycheTemplate);
  std::regex placeholder(R"(\{\{[^}]*\}\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
    std::string found = it->str();
    EXPECT_TRUE(found == "{{psyche_id}}" || found == "{{self_id}}" || found == "{{period}}") << found;
  }
}

TEST(PsycheTemplate, OutputMarkersHaveTheirClosingForms) {
  for (std::string_view marker : {"REPLY", "NOTIFY", "COMMUNE"}) {
    // std::string(...) + marker, not "[" + ...: g++ 12's -Wrestrict false positive at -O3.
    EXPECT_NE(kPsycheTemplate.find(std::string("[").append(marker) + "]"), std::string_view::npos) << marker;
    EXPECT_NE(kPsycheTemplate.find(std::string("[/").append(marker) + "]"), std::string_view::npos) << marker;
  }
  EXPECT_NE(kPsycheTemplate.find("[PASSIVE_CONTEXT"), std::string_view::npos);
  EXPECT_NE(kPsycheTemplate.find("[/PASSIVE_CONTEXT]"), std::string_view::npos);
}

}  // namespace
}  // namespace native_pelk
