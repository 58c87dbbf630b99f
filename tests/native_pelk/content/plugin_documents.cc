// The plugin's prompt and skill documents keep their wording rules. The template is judged as it
// was built into this executable; the skill documents as they are in the project tree now.
#include "fixtures.h"
#include "needles.h"
#include "psyche_template.h"

namespace native_pelk {

namespace {

void fail_on(Fault fault) {
  if (fault) harness::fail(std::string(*fault));
}

// Reading is the only test of presence: a missing file and one that is not UTF-8 fail alike.
std::string read_document(std::string_view relative_path, std::string_view missing) {
  try {
    return read_utf8_file(project_root() / relative_path);
  } catch (const std::exception& e) {
    harness::fail(std::string(missing) + ": " + e.what());
  }
}

}  // namespace

HARNESS_TEST(psyche_md_contains_25_3_absorption_section) { fail_on(absorption_section_fault(kPsycheTemplate)); }

HARNESS_TEST(psyche_md_forbids_projects_write_tool_calls) { fail_on(projects_write_fault(kPsycheTemplate)); }

HARNESS_TEST(skill_files_have_no_project_context_name_attr) {
  std::string commune = read_document(kCommuneSkillPath, "commune.md must exist");
  std::string signoff = read_document(kSignoffSkillPath, "signoff/SKILL.md must exist");
  fail_on(commune_skill_fault(commune));
  fail_on(signoff_skill_fault(signoff));
}

}  // namespace native_pelk
