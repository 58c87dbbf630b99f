/*
 * Reads and writes the tagged envelopes of a saved context. Reading leaves the marker rules to
 * read_sections and turns its result into either a body or a reason, and wrapping produces text in
 * the form that reading accepts.
 */
#include "live/envelope.h"

#include <vector>

#include "live/sections.h"

namespace pelk::live {

std::string envelope_tag(EnvelopeKind kind) {
  return kind == EnvelopeKind::Live ? "<live-context>" : "<project-context>";
}

namespace {

std::string closing_tag(EnvelopeKind kind) { return "</" + envelope_tag(kind).substr(1); }

}  // namespace

EnvelopeRead read_envelope(std::string_view saved, EnvelopeKind kind) {
  // Both kinds are read together, so that one inside the other is seen for what it is.
  const std::vector<SectionMarkers> markers = {
      {envelope_tag(EnvelopeKind::Live), closing_tag(EnvelopeKind::Live)},
      {envelope_tag(EnvelopeKind::Project), closing_tag(EnvelopeKind::Project)}};
  // The index follows the order of the markers above, Live at 0 and Project at 1; both must change
  // together.
  SectionRead read = read_sections(saved, markers)[kind == EnvelopeKind::Live ? 0 : 1];
  if (read.body) return {std::move(read.body), ""};
  // No body and no problem means the tags never appeared, which still needs a reason.
  return {std::nullopt, read.problem ? *read.problem : "there is no " + envelope_tag(kind) + " envelope"};
}

std::string wrap_envelope(EnvelopeKind kind, std::string_view body) {
  std::string text = envelope_tag(kind) + "\n";
  text += body;
  // An empty body adds no blank line, since the text then already ends with the opening tag's line
  // feed.
  if (!text.ends_with('\n')) text += '\n';
  return text + closing_tag(kind) + "\n";
}

bool empty_envelope_body(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return true;
  const std::size_t last = body.find_last_not_of(" \t\r\n");
  return body.substr(first, last - first + 1) == "(none)";
}

}  // namespace pelk::live
