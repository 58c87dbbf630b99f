// The wording rules of the plugin documents. Each check takes a document's text and returns the
// message of the first rule it breaks, or nothing when the text keeps them all; the rules are
// checked in a fixed order, so a text that breaks several always reports the same one.
#pragma once

#include <optional>
#include <string_view>

namespace native_pelk {

using Fault = std::optional<std::string_view>;

// Skill documents, relative to the project root.
inline constexpr std::string_view kCommuneSkillPath = "plugin/qev/skills/commune/commune.md";
inline constexpr std::string_view kSignoffSkillPath = "plugin/qev/skills/signoff/SKILL.md";

// The project-context tag is written without attributes: where its body goes is the runtime's
// decision, never the document's.
inline constexpr std::string_view kNamedProjectContextTag = "<project-context name=";

// The Psyche template teaches how inbound two-slice envelopes are absorbed.
Fault absorption_section_fault(std::string_view psyche_md);

// The Psyche template forbids Write tool calls below projects/.
Fault projects_write_fault(std::string_view psyche_md);

// The skill documents never name a project in the project-context tag.
Fault commune_skill_fault(std::string_view commune_md);
Fault signoff_skill_fault(std::string_view signoff_md);

}  // namespace native_pelk
