// A Self's Psyche as the store sees it: the perch "<self_id>-psyche", the runner's files in a
// folder of that perch (so that writing them wakes no listener of the perch itself), the Self's
// save file below agents/ and the project contexts below projects/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/message.h"
#include "store/perch.h"
#include "store/sender.h"

namespace pelk::live {

using pelk::kPsycheSuffix;

// "<self_id>-psyche". Throws pelk::Error (Failure) when that is longer than an id may be.
std::string psyche_id(std::string_view self_id);

// The runner's files in the Psyche's perch.
struct LiveFiles {
  fs::path dir;
  fs::path state() const { return dir / "state.json"; }
  fs::path log() const { return dir / "log"; }
  fs::path old_log() const { return dir / "log.1"; }
  fs::path host_errors() const { return dir / "host.err"; }
  // New limits for the running Psyche, from `pelk live budget`.
  fs::path limits() const { return dir / "limits.json"; }
  // Answers for `pelk live directive`: <message id>.json.
  fs::path console() const { return dir / "console"; }
};
LiveFiles live_files(const PerchPaths& psyche);

// agents/<self_id>/live_context.md: what the Psyche saves, the one file it may write.
fs::path saved_context(const StateRoot& root, std::string_view self_id);
// projects/<key>/context.md: a project's context, routed by pelk from a save.
fs::path project_context(const StateRoot& root, std::string_view project_key);

// The pid of the runner of `self_id`'s Psyche while one runs (it holds the perch's poller lock).
std::optional<std::int64_t> running_psyche(const Store& store, std::string_view self_id);

// Delivers `body` to `to`, from `from`, as an ordinary message; `by` says how its sender was
// established (live mode's own, by default). Returns its file name.
std::string deliver(const Perch& to, std::string_view from, std::string_view body, SenderBasis by = SenderBasis::Live);

// The Self's word that its Psyche save its context (unless `keep_context` is false) and end:
// "[INIT_SIGNOFF] keep_context=true", a line; its runner knows it by the marker.
inline constexpr std::string_view kSignoffMarker = "[INIT_SIGNOFF]";
std::string signoff_request(bool keep_context);

}  // namespace pelk::live
