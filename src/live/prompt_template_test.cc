/*
 * Checks filling with fixed values, then the refusals, then the template in the source tree, and
 * last the search and reading of files in a scratch folder. Error tests look for a fragment of the
 * message and not the whole, so wording around it may change.
 */
#include "live/prompt_template.h"

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "testkit/scratch_dir.h"

namespace pelk::live {
namespace {

const TemplateValues kValues{"lead-psyche", "lead", 300};

// {{self_id}} stands twice in the first text, and in the second two placeholders touch, so the
// search must resume right behind the closing braces.
TEST(PromptTemplate, EveryPlaceholderIsFilledEachTimeItAppears) {
  EXPECT_EQ(fill_template("I am {{psyche_id}} of {{self_id}}; agents/{{self_id}}/live_context.md every {{period}} s.",
                          kValues, "t"),
            "I am lead-psyche of lead; agents/lead/live_context.md every 300 s.");
  // Braces that name nothing are text.
  EXPECT_EQ(fill_template("{ {{self_id}} } {{period}}{{psyche_id}}", kValues, "t"), "{ lead } 300lead-psyche");
}

TEST(PromptTemplate, AMissingOrUnknownPlaceholderIsRefused) {
  // With several missing, the first in the order psyche_id, self_id, period is reported, hence
  // psyche_id for the empty text. The last three cases have all three filled, so the extra braces
  // alone cause the refusal.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"{{psyche_id}} {{self_id}}", "lacks {{period}}"},
      {"{{psyche_id}} {{period}}", "lacks {{self_id}}"},
      {"", "lacks {{psyche_id}}"},
      {"{{psyche_id}} {{self_id}} {{period}} {{project}}", "unknown placeholder \"{{project}}\""},
      {"{{psyche_id}} {{self_id}} {{period}} {{ period }}", "unknown placeholder"},
      {"{{psyche_id}} {{self_id}} {{period}} {{never closed", "unknown placeholder \"{{never closed\""},
  };
  for (const Case& c : cases) {
    try {
      fill_template(c.text, kValues, "my.md");
      // Reached when nothing was thrown; without it a template wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << "filled: " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("my.md"), std::string::npos) << "names the template: " << e.what();
    }
  }
}

TEST(PromptTemplate, TheProjectsOwnTemplateFills) {
  // Reads the real template, so an edit there that drops or misspells a placeholder fails here.
  const std::string filled =
      fill_template(read_template(fs::path(PELK_SOURCE_DIR) / kTemplateInSource), kValues, "psyche.md");
  EXPECT_EQ(filled.find("{{"), std::string::npos);
  EXPECT_NE(filled.find("agents/lead/live_context.md"), std::string::npos);
}

TEST(PromptTemplate, FoundAtTheFirstPlaceThatHasOneOrNamedInTheError) {
  testkit::ScratchDir dir("live_template");
  const fs::path second = dir.path() / "b.md";
  write_file_atomic(second, "x");
  // a.md was not created, so the search must go on to the second candidate.
  EXPECT_EQ(find_template({dir.path() / "a.md", second}), second);
  try {
    find_template({dir.path() / "a.md", dir.path() / "c.md"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("a.md, " + (dir.path() / "c.md").string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("--template"), std::string::npos) << e.what();
  }
  // One byte over the limit, the smallest size that is refused.
  write_file_atomic(dir.path() / "big.md", std::string(kMaxTemplateBytes + 1, 'x'));
  write_file_atomic(dir.path() / "bin.md", "\xff\xfe");
  // Three different refusals: too large, not UTF-8, and not there.
  for (const char* bad : {"big.md", "bin.md", "none.md"}) EXPECT_THROW(read_template(dir.path() / bad), Error) << bad;
}

}  // namespace
}  // namespace pelk::live
