/*
 * Maps a Self's id to the names and paths of its Psyche, and uses them to look for a running one.
 * It also writes messages to a perch's inbox and words the request to sign off. Nothing is kept
 * between calls: what is known comes from the store and the paths each time.
 */
#include "live/psyche.h"

#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "store/inbox.h"
#include "store/listener_lock.h"

namespace pelk::live {

std::string psyche_id(std::string_view self_id) {
  // Suffix and id together may be exactly kMaxIdLength long; one more is refused.
  if (self_id.size() + kPsycheSuffix.size() > kMaxIdLength) {
    throw failure("self id '" + std::string(self_id) + "' is too long to have a Psyche perch (\"<self_id>" +
                  std::string(kPsycheSuffix) + "\" must fit in " + std::to_string(kMaxIdLength) + " characters)");
  }
  return std::string(self_id) + std::string(kPsycheSuffix);
}

LiveFiles live_files(const PerchPaths& psyche) { return LiveFiles{psyche.dir / "live"}; }

fs::path saved_context(const StateRoot& root, std::string_view self_id) {
  return root.agent_dir(self_id) / "live_context.md";
}

fs::path project_context(const StateRoot& root, std::string_view project_key) {
  return root.path() / "projects" / project_key / "context.md";
}

std::optional<std::int64_t> running_psyche(const Store& store, std::string_view self_id) {
  std::optional<Perch> perch = store.find(psyche_id(self_id));
  if (!perch) return std::nullopt;
  const ListenerPresence presence = poller_presence(perch->paths);
  // A perch alone does not count as running; its poller lock must be held too.
  if (!presence.listening) return std::nullopt;
  // 0 stands for a runner whose pid is not known. The result still holds a value, so test it with
  // has_value() and not by comparing the pid.
  return presence.pid.value_or(0);
}

std::string deliver(const Perch& to, std::string_view from, std::string_view body, SenderBasis by) {
  return Inbox(to.paths).deliver(MessageHeader{std::string(from), utc_now_rfc3339(), by}, body, /*deferred=*/false);
}

std::string signoff_request(bool keep_context) {
  return std::string(kSignoffMarker) + " keep_context=" + (keep_context ? "true" : "false") + "\n";
}

}  // namespace pelk::live
