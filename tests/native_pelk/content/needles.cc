/*
 * Every rule comes down to a plain substring search, case-sensitive and blind to structure, so a
 * phrase counts wherever it stands in the text, even outside its section. The messages are string
 * literals, so the returned view stays valid after the document's text is gone.
 */
#include "needles.h"

namespace native_pelk {

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

Fault absorption_section_fault(std::string_view psyche_md) {
  if (!contains(psyche_md, "<absorption>")) {
    return "psyche.md must have <absorption> section (25.3-02 Plan 02)";
  }
  if (!contains(psyche_md, "Absorbing inbound two-slice envelopes")) {
    return "psyche.md <absorption> section title missing";
  }
  if (!contains(psyche_md, "QEV routes")) {
    return "psyche.md must teach 'QEV routes' phrasing (codex HIGH)";
  }
  // Has to precede the encoding loop, which returns success at its first hit and would let a named
  // tag through.
  if (contains(psyche_md, kNamedProjectContextTag)) {
    return "Option A locked: no name= attr allowed in psyche.md";
  }
  // One of the three references is enough; falling out of the loop means none was found.
  for (std::string_view encoding : {"25.3-03", "DECODED", "encoding contract"}) {
    if (contains(psyche_md, encoding)) return std::nullopt;
  }
  return "psyche.md must reference Plan 03 encoding contract (DECODED at LLM-stdin)";
}

Fault projects_write_fault(std::string_view psyche_md) {
  if (!contains(psyche_md, "Do NOT issue Write tool calls to `projects/")) {
    return "psyche.md must forbid LLM Write to projects/... paths (D-E-06)";
  }
  return std::nullopt;
}

Fault commune_skill_fault(std::string_view commune_md) {
  if (contains(commune_md, kNamedProjectContextTag)) {
    return "Option A locked: no name= attr allowed in commune.md (cycle-3 MEDIUM)";
  }
  return std::nullopt;
}

Fault signoff_skill_fault(std::string_view signoff_md) {
  if (contains(signoff_md, kNamedProjectContextTag)) {
    return "Option A locked: no name= attr allowed in signoff/SKILL.md (cycle-3 MEDIUM)";
  }
  return std::nullopt;
}

}  // namespace native_pelk
