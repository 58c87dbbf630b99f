// The two envelopes of a saved context (agents/<self>/live_context.md): a <live-context> and a
// <project-context>, each tag on a line of its own, without attributes, each once. An envelope
// that is not exactly so is not taken (see sections.h); a reader says why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk::live {

enum class EnvelopeKind { Live, Project };

// "<live-context>" or "<project-context>".
std::string envelope_tag(EnvelopeKind kind);

struct EnvelopeRead {
  std::optional<std::string> body;  // its bytes, the last line's line feed included
  std::string problem;              // why there is none: malformed, or not there
};

EnvelopeRead read_envelope(std::string_view saved, EnvelopeKind kind);

// The envelope written back whole: its tags on lines of their own around `body`.
std::string wrap_envelope(EnvelopeKind kind, std::string_view body);

// Whether a body holds nothing to keep: blank, or the "(none)" that stands for an empty slice.
bool empty_envelope_body(std::string_view body);

}  // namespace pelk::live
