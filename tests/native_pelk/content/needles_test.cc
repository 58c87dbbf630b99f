// The wording checks against altered copies: which rule each text breaks, and that the first
// broken rule in order is the one reported.
#include "needles.h"

#include <string>

#include <gtest/gtest.h>

namespace native_pelk {
namespace {

// The messages are spelled out again here instead of shared with the checks, so a change of
// wording has to be made in both places.
constexpr std::string_view kNoAbsorption = "psyche.md must have <absorption> section (25.3-02 Plan 02)";
constexpr std::string_view kNoTitle = "psyche.md <absorption> section title missing";
constexpr std::string_view kNoRoutes = "psyche.md must teach 'QEV routes' phrasing (codex HIGH)";
constexpr std::string_view kNamedTag = "Option A locked: no name= attr allowed in psyche.md";
constexpr std::string_view kNoEncoding = "psyche.md must reference Plan 03 encoding contract (DECODED at LLM-stdin)";

// A template section that keeps every rule, with one line per needle so that a case can drop
// or change exactly one.
const std::string kAbsorption =
    "<absorption>\n"
    "### Absorbing inbound two-slice envelopes\n"
    "4. QEV routes project context; write <project-context> without attributes.\n"
    "5. Encoding contract 25.3-03: bodies reach you DECODED.\n"
    "</absorption>\n";

// Changes the first occurrence only. Text that lacks `from` throws, so a case cannot go on with an
// unaltered copy after kAbsorption has been reworded.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("test text lacks " + std::string(from));
  return text.replace(at, from.size(), to);
}

// The section with none of the three encoding references.
std::string without_encoding(const std::string& text) {
  // Two edits suffice for three references: the "Encoding contract" left in the section has a
  // capital E, and the check searches for "encoding contract" in lower case.
  return replaced(replaced(text, " 25.3-03", ""), "DECODED", "decoded");
}

TEST(AbsorptionSectionFault, ReportsTheFirstBrokenRuleInOrder) {
  // The added sentence forbids the tag and still breaks the rule, because the check sees the
  // characters and not what is said about them.
  const std::string named_example = kAbsorption + "Never write <project-context name=\"x\">.\n";
  // Rows with two faults pin the order of the checks: title before routes phrase, routes phrase
  // before named tag, named tag before encoding reference. The row with the closing tag only shows
  // that "</absorption>" does not satisfy the search for "<absorption>", since the slash breaks
  // the match.
  struct Case {
    const char* what;
    std::string text;
    Fault fault;
  } cases[] = {
      {"every rule kept", kAbsorption, std::nullopt},
      {"DECODED alone", replaced(kAbsorption, "Encoding contract 25.3-03", "Bodies"), std::nullopt},
      {"25.3-03 alone", replaced(kAbsorption, "DECODED", "decoded"), std::nullopt},
      {"encoding contract alone", without_encoding(kAbsorption) + "the encoding contract\n", std::nullopt},
      {"no encoding reference", without_encoding(kAbsorption), kNoEncoding},
      {"named tag inside an example", named_example, kNamedTag},
      {"named tag and no encoding reference", without_encoding(named_example), kNamedTag},
      {"routes phrase in other letter case", replaced(kAbsorption, "QEV routes", "Qev routes"), kNoRoutes},
      {"title missing", replaced(kAbsorption, "Absorbing inbound", "Merging inbound"), kNoTitle},
      {"title and routes phrase missing",
       replaced(replaced(kAbsorption, "Absorbing inbound", "Merging inbound"), "QEV routes", "QEV sends"), kNoTitle},
      {"routes phrase missing and named tag", replaced(named_example, "QEV routes", "QEV sends"), kNoRoutes},
      {"closing tag only", replaced(kAbsorption, "<absorption>\n", ""), kNoAbsorption},
      {"nothing at all", "", kNoAbsorption},
  };
  // A mismatch does not end the loop, so one run reports each failing row by its `what`.
  for (const Case& c : cases) EXPECT_EQ(absorption_section_fault(c.text), c.fault) << c.what;
}

TEST(ProjectsWriteFault, NeedsTheSentenceStartWithItsBacktick) {
  constexpr std::string_view kMessage = "psyche.md must forbid LLM Write to projects/... paths (D-E-06)";
  // Each failing text misses the needle by a detail: no backtick before projects, "not" in lower
  // case, or no slash after projects. Whatever follows the slash is free, as the closing backtick
  // in the first row shows.
  struct Case {
    const char* text;
    Fault fault;
  } cases[] = {
      {"Rule 4. Do NOT issue Write tool calls to `projects/` paths.", std::nullopt},
      {"Do NOT issue Write tool calls to projects/ paths.", kMessage},
      {"Do not issue Write tool calls to `projects/` paths.", kMessage},
      {"Do NOT issue Write tool calls to `projects", kMessage},
      {"", kMessage},
  };
  for (const Case& c : cases) EXPECT_EQ(projects_write_fault(c.text), c.fault) << c.text;
}

TEST(SkillFaults, OnlyTheNamedTagIsForbidden) {
  // The bare tag passes because ">" stands where the needle has a space, and the last text passes
  // because it lacks the opening "<".
  for (std::string_view text : {"", "<project-context>\nfacts\n</project-context>\n", "project-context name=x"}) {
    EXPECT_EQ(commune_skill_fault(text), std::nullopt) << text;
    EXPECT_EQ(signoff_skill_fault(text), std::nullopt) << text;
  }
  // Both checks get the same text, so only the message tells which document was at fault.
  std::string named = "Example:\n<project-context name=\"pelk\">\n";
  EXPECT_EQ(commune_skill_fault(named), "Option A locked: no name= attr allowed in commune.md (cycle-3 MEDIUM)");
  EXPECT_EQ(signoff_skill_fault(named), "Option A locked: no name= attr allowed in signoff/SKILL.md (cycle-3 MEDIUM)");
}

}  // namespace
}  // namespace native_pelk
