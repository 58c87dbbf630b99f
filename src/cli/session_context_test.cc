/*
 * Checks that sections are cut to their byte and line limits with a truthful note, and that the
 * composed whole respects the host's limits.
 */
#include "cli/session_context.h"

#include <string>

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace pelk::cli {
namespace {

std::size_t lines_of(const std::string& text) {
  // Counts from one, so text after the last newline is a line too, and a trailing newline adds an
  // empty one.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(SessionContext, ASectionThatFitsIsLeftAsItIs) {
  EXPECT_EQ(fit_section("short", 10, 1), "short");
  EXPECT_EQ(fit_section("a\nb\nc", 100, 3), "a\nb\nc");
  EXPECT_EQ(fit_section("a\nb\nc\n", 100, 3), "a\nb\nc\n");
}

// A section cut to its budget keeps within it, note and all, cuts no character in two, and
// says how much it left out.
TEST(SessionContext, ALongSectionIsCutWithinItsBudget) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "caf\u00e9 \u2713 \u65e5\u672c ";
  // The note needs 28 bytes here, so a budget of 60 leaves 32, which falls inside the character at
  // bytes 30 to 32; the cut has to move back to 30.
  for (std::size_t budget : {60, 61, 62, 63, 500}) {
    const std::string cut = fit_section(text, budget, 1);
    EXPECT_LE(cut.size(), budget);
    EXPECT_TRUE(text::is_valid_utf8(cut)) << budget;
    const std::string kept = cut.substr(0, cut.find(" [cut here: "));
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    EXPECT_NE(cut.find(" [cut here: " + std::to_string(text.size() - kept.size()) + " more bytes]"), std::string::npos)
        << cut;
  }
}

TEST(SessionContext, LinesBeyondTheirNumberAreCut) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string cut = fit_section(text, 100000, 150);
  // The note joins the last kept line instead of adding one.
  EXPECT_EQ(lines_of(cut), 150u);
  EXPECT_NE(cut.find("line 149 [cut here: "), std::string::npos);
  EXPECT_EQ(cut.find("line 150"), std::string::npos);
}

// The whole stays below what the agent host passes on of a plugin hook's context.
TEST(SessionContext, TheSectionsTogetherStayBelowTheHostsLimit) {
  EXPECT_LT(kContextBudget, 8000u);
  EXPECT_LT(kContextLines, 200u);
  const std::string huge(20000, 'x');
  std::string many_lines;
  for (int i = 0; i < 1000; ++i) many_lines += "x\n";
  // The third section exceeds both of its limits; the line limit strikes first, after 299 bytes.
  const std::string whole = compose_context({{huge, kIdentityBudget, 1},
                                             {huge, kWaitingBudget, 1},
                                             {many_lines + huge, kSavedContextBudget, kSavedContextLines},
                                             {huge, kPerchesBudget, 1}});
  // Three separators join the four sections, each adding two bytes and one blank line.
  EXPECT_LE(whole.size(), kContextBudget + 3 * 2);
  EXPECT_LE(lines_of(whole), kContextLines + 3);
  EXPECT_EQ(compose_context({{"", 10, 1}, {"a", 10, 1}, {"", 10, 1}, {"b", 10, 1}}), "a\n\nb");
}

}  // namespace
}  // namespace pelk::cli
