/*
 * Ties sessions to perches through two records that must agree: a session file naming the
 * session's perch, and the session id inside that perch's own record. Claiming a perch sets up its
 * record first and then writes the session file. Ownership checks read both sides and also require
 * a live process, so a leftover on one side alone blocks nobody. Other functions here move a
 * session's perch to a new session id after a clear, stop the perches when a session ends, and
 * find the caller's perch from its environment.
 */
#include "store/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "store/census.h"
#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "store/listener_lock.h"

namespace pelk {

// An unset variable is a normal answer, but one that is set to an invalid id throws, so callers
// never get an id they still have to check.
std::optional<std::string> session_of(const Environment& environment) {
  if (environment.session_id) validate_id(*environment.session_id, kSessionVariable);
  return environment.session_id;
}

std::string session_file_text(std::string_view perch_id) {
  OrderedJson json = {{"pelk_id", perch_id}};
  return json.dump();
}

std::string parse_session_text(std::string_view text) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends in the same error as a missing key.
  OrderedJson json = OrderedJson::parse(text, nullptr, false);
  auto it = json.is_object() ? json.find("pelk_id") : json.end();
  if (json.is_discarded() || !json.is_object() || it == json.end() || !it->is_string()) {
    // The message has no subject because read_session_file puts "session file <path>" in front of
    // it.
    throw failure("has no \"pelk_id\" string");
  }
  std::string id = it->get<std::string>();
  if (!is_valid_id(id)) throw failure("names an invalid perch id");
  return id;
}

void write_session_file(const StateRoot& root, std::string_view session_id, std::string_view perch_id) {
  root.make_dirs(root.sessions());
  root.write_file_atomic(root.session_file(session_id), session_file_text(perch_id));
}

Perch setup_for_session(const Store& store, std::string_view id, std::int64_t pid,
                        const std::optional<std::string>& session) {
  std::optional<std::string> had;
  if (session) {
    try {
      // This must be read before the new file is written below, since that write replaces the only
      // note of the previous perch.
      had = read_session_file(store.root(), *session);
    } catch (const Error&) {
      // A session's first perch.
    }
  }
  Perch perch = store.setup(id, pid, session.value_or(""));
  if (!session) return perch;
  write_session_file(store.root(), *session, id);
  if (had && *had != id) {
    // Left behind, it would pass for a perch someone hears.
    std::optional<Perch> left = store.find(*had);
    RecordRead read = left ? store.read_record(*left) : RecordRead{};
    // The old perch is stopped only while its record still names this session and it is ready; one
    // that another session has since taken is left alone.
    if (read.ok() && read.record->session_id() == *session && store.is_ready(*left)) store.stop(*left);
  }
  return perch;
}

std::string read_session_file(const StateRoot& root, std::string_view session_id) {
  fs::path path = root.session_file(session_id);
  std::optional<std::string> text = root.read_file(path);
  if (!text) throw failure("no session file " + path.string());
  try {
    return parse_session_text(*text);
  } catch (const Error& e) {
    throw failure("session file " + path.string() + " " + e.what());
  }
}

// Each check can end the claim: the record must be readable, the process alive, the session id
// valid, and that session's file must name this perch or its parent. For a worker "a-w1" nested
// under "a", a file naming "a" is enough.
std::optional<SessionOwner> live_owner(const Store& store, const Perch& perch, const RecordRead& read) {
  if (!read.ok() || !store.is_alive(perch, read)) return std::nullopt;
  const std::string owner = read.record->session_id();
  if (owner.empty() || !is_valid_id(owner)) return std::nullopt;
  try {
    const std::string named = read_session_file(store.root(), owner);
    // For a top-level perch nested_parent is empty and unequal to any name, so only its own id can
    // match.
    if (named != perch.id && named != perch.nested_parent) return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;  // that session has ended or moved on
  }
  return SessionOwner{owner, read.record->pid()};
}

std::optional<SessionOwner> other_live_owner(const Store& store, std::string_view id,
                                             const std::optional<std::string>& session) {
  std::optional<Perch> perch = store.find(id);
  if (!perch) return std::nullopt;
  std::optional<SessionOwner> owner = live_owner(store, *perch, store.read_record(*perch));
  // The caller's own session is no obstacle. Without a session nothing compares equal, so any live
  // owner is returned.
  if (owner && owner->session == session) return std::nullopt;
  return owner;
}

std::optional<std::int64_t> own_session_watch(const Store& store, const Perch& perch, std::optional<std::int64_t> host,
                                              const std::optional<std::string>& session) {
  const ListenerPresence watch = listener_presence(perch.paths, ListenerKind::Watcher);
  // The calling process may itself be the watcher, and it must not report itself as another one.
  if (!watch.listening || watch.pid == ::getpid()) return std::nullopt;
  bool ours = false;
  if (host) {
    // A known host decides alone, even if the sessions would match. The session is compared only
    // when the caller has no host and the watcher recorded none either.
    ours = watch.host_pid == host;
  } else if (session && !watch.host_pid) {
    RecordRead read = store.read_record(perch);
    ours = read.ok() && read.record->session_id() == *session;
  }
  if (!ours) return std::nullopt;
  // 0 means that a watcher of ours is listening but its pid is unknown; an empty result means
  // there is none.
  return watch.pid.value_or(0);
}

void check_claim(const Store& store, std::string_view id, const Claimant& claimant) {
  // A caller without a session, such as a plain shell, is not held back by a live owner, and
  // neither is an explicit takeover.
  if (!claimant.session || claimant.takeover) return;
  if (std::optional<SessionOwner> owner = other_live_owner(store, id, claimant.session)) {
    throw failure("perch '" + std::string(id) + "' belongs to session " + owner->session + " (pid " +
                  (owner->pid ? std::to_string(*owner->pid) : std::string("unknown")) +
                  "), which is live; choose another id, or pass --takeover to take it over from that session");
  }
}

Perch claim_perch(const Store& store, std::string_view id, const Claimant& claimant) {
  // The check comes first because setup would already have changed the perch by the time a refusal
  // was thrown.
  check_claim(store, id, claimant);
  return setup_for_session(store, id, claimant.pid, claimant.session);
}

// Turns any name into a usable id: "my app" becomes "my-app", and each byte of a multi-byte
// character becomes its own dash. An empty name gives "agent".
std::string id_from_name(std::string_view name) {
  std::string id;
  for (char c : name) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    id += safe ? c : '-';
    if (id.size() == 56) break;
  }
  if (id.empty()) return "agent";
  // A leading dot or dash gets a prefix, so ".config" becomes "p-.config". Keeping 54 characters
  // after the two new ones holds the result to the same limit of 56.
  if (id.front() == '.' || id.front() == '-') id = "p-" + id.substr(0, 54);
  return id;
}

namespace {

// A perch that is alive for another session or process, or a worker: never a session's new perch.
bool held_by_another(const Store& store, std::string_view id, std::string_view session) {
  std::optional<Perch> perch = store.find(id);
  if (!perch) return false;
  // A nested perch counts as held even when its process is dead.
  if (perch->nested_parent) return true;
  RecordRead read = store.read_record(*perch);
  if (read.ok() && store.is_worker(*perch, read)) return true;
  // An alive perch with an unreadable record counts as held too, since nothing shows that it
  // belongs to this session.
  return store.is_alive(*perch, read) && !(read.ok() && read.record->session_id() == session);
}

// The top-level perch whose record names `session`: a session resumed after its end had it.
std::optional<std::string> perch_of_record(const Store& store, std::string_view session) {
  for (const PerchState& state : take_census(store, RecordNeed::Always)) {
    if (state.worker || state.perch.nested_parent || !state.read->ok()) continue;
    if (state.read->record->session_id() == session) return state.perch.id;
  }
  return std::nullopt;
}

}  // namespace

// Tries the session's earlier perch first, then the chosen id or one derived from the directory,
// and then that id with numbers added. The origin tells the caller which of these it got, and
// `wanted` is filled only when a number had to be added.
SessionPerch take_session_perch(const Store& store, std::string_view session, std::int64_t pid, bool resumed,
                                const std::optional<std::string>& chosen, const fs::path& working_dir) {
  const Claimant claimant{.pid = pid, .session = std::string(session)};
  std::optional<std::string> had;
  try {
    had = read_session_file(store.root(), session);
  } catch (const Error&) {
    // Only a resumed session searches the records; for a new one, a missing file means that it has
    // no perch yet.
    if (resumed) had = perch_of_record(store, session);
  }
  if (had) {
    std::optional<Perch> perch = store.find(*had);
    if (perch && store.is_alive(*perch)) {
      // The id may have come from a record rather than the file, so the file is written again to
      // make both agree. The living perch is not set up a second time.
      write_session_file(store.root(), session, *had);
      return {*perch, PerchOrigin::Kept, std::nullopt};
    }
    // A dead perch is claimed again under its old id, unless it is a worker or has come alive for
    // someone else; then the search below picks another.
    if (!held_by_another(store, *had, session))
      return {claim_perch(store, *had, claimant), PerchOrigin::Kept, std::nullopt};
  }
  PerchOrigin origin = PerchOrigin::Derived;
  std::string wanted;
  if (chosen) {
    validate_id(*chosen, kPerchChoiceVariable);
    wanted = *chosen;
    origin = PerchOrigin::Chosen;
  } else {
    fs::path dir = working_dir.lexically_normal();
    // Normalizing "/work/app/" keeps the trailing slash, which leaves an empty filename, so one
    // step up gives "/work/app" and the name "app". The root directory stays as it is and ends as
    // "agent".
    if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
    wanted = id_from_name(dir.filename().string());
  }
  for (int n = 1; n <= 99; ++n) {
    // The first try uses the plain id, later ones "app-2" to "app-99". Cutting three characters
    // below the limit leaves room for the dash and two digits.
    const std::string id = n == 1 ? wanted : wanted.substr(0, kMaxIdLength - 3) + "-" + std::to_string(n);
    if (held_by_another(store, id, session)) continue;
    SessionPerch taken{claim_perch(store, id, claimant), origin, std::nullopt};
    if (n > 1) taken.wanted = wanted;
    return taken;
  }
  throw failure("perch '" + wanted + "' and its 98 suffixed ids are all held by others");
}

namespace {

// Single quotes keep every byte as it is; a quote inside is closed, escaped and reopened.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  // The text it's becomes 'it'\''s', which a shell reads back as the original.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

fs::path cleared_file(const StateRoot& root, std::int64_t host_pid) {
  // One file per host process, so a later clear under the same host replaces the earlier note.
  return root.cleared() / (std::to_string(host_pid) + ".json");
}

}  // namespace

// Returns false when the exact line is already in the file, so repeated calls do not make it grow.
bool export_session(const fs::path& env_file, std::string_view session_id) {
  const std::string line = std::string("export ") + kSessionVariable + "=" + shell_quoted(session_id);
  std::string text = read_file(env_file).value_or("");
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == line) return false;
    start = end + 1;
  }
  UniqueFd fd = open_file(env_file, O_WRONLY | O_APPEND | O_CREAT);
  // A last line without a newline is ended first; otherwise the export would be glued onto it.
  write_all(fd.get(), (text.empty() || text.back() == '\n' ? "" : "\n") + line + "\n", env_file.string());
  close_checked(fd, env_file.string());
  return true;
}

bool note_cleared_session(const StateRoot& root, std::int64_t host_pid, std::string_view session_id) {
  // Without a session file there is no perch to hand on, so no note is left.
  if (!path_exists(root.session_file(session_id))) return false;
  root.make_dirs(root.cleared());
  OrderedJson json = {{"session_id", session_id}};
  root.write_file_atomic(cleared_file(root, host_pid), json.dump());
  return true;
}

std::optional<std::string> rebind_cleared_session(const Store& store, std::int64_t host_pid,
                                                  std::string_view session_id) {
  const StateRoot& root = store.root();
  const fs::path note = cleared_file(root, host_pid);
  std::optional<std::string> text = root.read_file(note);
  if (!text) return std::nullopt;
  OrderedJson json = OrderedJson::parse(*text, nullptr, false);
  // The note is removed before its content is checked, so a malformed one is reported once and
  // does not fail each later call.
  root.remove_file(note);
  auto it = json.is_object() ? json.find("session_id") : json.end();
  if (it == json.end() || !it->is_string()) throw failure(note.string() + " has no \"session_id\" string");
  const std::string cleared = it->get<std::string>();
  validate_id(cleared, note.string() + " session_id");
  if (cleared == session_id) return std::nullopt;
  std::string perch;
  try {
    perch = read_session_file(root, cleared);
  } catch (const Error&) {
    return std::nullopt;  // the cleared session had no perch to pass on
  }
  // The new file is written before the old one goes, so a failure between the two steps still
  // leaves a file that names the perch.
  write_session_file(root, session_id, perch);
  root.remove_file(root.session_file(cleared));
  if (std::optional<Perch> found = store.find(perch)) {
    RecordRead read = store.read_record(*found);
    // The record is changed only while it still names the cleared session. Without this step the
    // file and the record would disagree, and live_owner would no longer see the new session as
    // the owner.
    if (read.ok() && read.record->session_id() == cleared) {
      Record record = *read.record;
      record.set("session_id", std::string(session_id));
      store.write_record(*found, record);
    }
  }
  return perch;
}

// Stops the perches of a session, matched in three ways: by the record, by the session file, or by
// a parent already found to belong to it. Returns only those stopped by this call.
std::vector<Perch> retire_session(const Store& store, std::string_view session) {
  std::optional<std::string> named;
  try {
    named = read_session_file(store.root(), session);
  } catch (const Error&) {
    // No session file (or an unreadable one): the records still say which perches it had.
  }
  std::set<std::string> owned;  // the session's top-level perches, whose workers are its too
  std::vector<Perch> stopped;
  for (const PerchState& state : take_census(store, RecordNeed::Always)) {
    const RecordRead& read = *state.read;
    const std::string recorded = read.ok() ? read.record->session_id() : "";
    // The file's word counts only if the record has no session or the same one; a record naming
    // another session means the perch has changed hands.
    const bool named_here = named == state.perch.id && (recorded.empty() || recorded == session);
    const bool mine =
        recorded == session || named_here || (state.perch.nested_parent && owned.count(*state.perch.nested_parent) > 0);
    if (!mine) continue;
    // Filled as the census goes, so a worker is matched through its parent only if the parent was
    // listed before it.
    if (!state.perch.nested_parent) owned.insert(state.perch.id);
    // Already out of service, so it is neither stopped again nor reported.
    if (!state.ready && read.ok() && read.record->state() == kStateStopped) continue;
    store.stop(state.perch);
    stopped.push_back(state.perch);
  }
  // Removed last: if a stop throws, the file remains and a second call can still find the perch it
  // names.
  store.root().remove_file(store.root().session_file(session));
  return stopped;
}

Perch resolve_caller(const Store& store, const Environment& environment) {
  const std::string prefix = "Could not determine your perch: ";
  std::optional<std::string> session;
  try {
    session = session_of(environment);
  } catch (const Error& e) {
    // The exit code is carried over by hand, because failure() would turn a usage error into a
    // general one.
    throw Error(e.exit(), prefix + e.what());  // an invalid id stays a usage error
  }
  if (!session) throw failure(prefix + std::string(kSessionVariable) + " is not set");
  std::string id;
  try {
    id = read_session_file(store.root(), *session);
  } catch (const Error& e) {
    throw failure(prefix + e.what());
  }
  std::optional<Perch> perch = store.find(id);
  // A session file can outlive its perch, so the id is looked up in the store before it is
  // trusted.
  if (!perch) throw failure(prefix + "session " + *session + " names perch '" + id + "', which does not exist");
  return *perch;
}

}  // namespace pelk
