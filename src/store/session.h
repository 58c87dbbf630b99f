// Session files tie an agent host session to the perch of the agent running in it:
// sessions/<session>.json holds {"pelk_id":"<id>"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/environment.h"
#include "store/perch.h"

namespace pelk {

// PELK_SESSION_ID when set and non-empty; throws a usage error when it is not a valid id.
std::optional<std::string> session_of(const Environment& environment);

void write_session_file(const StateRoot& root, std::string_view session_id, std::string_view perch_id);

// The content of a session file, and the perch id read back from such a content. The parse
// throws pelk::Error (Failure) when there is no "pelk_id" string or it is not a valid id.
std::string session_file_text(std::string_view perch_id);
std::string parse_session_text(std::string_view text);

// The perch id a session file names. Throws pelk::Error when the file is missing, unreadable
// or names an invalid id.
std::string read_session_file(const StateRoot& root, std::string_view session_id);

// Appends `export PELK_SESSION_ID='<session>'` to the agent host's environment file (whose
// lines the host sources before each command of the session), creating the file if needed.
// Never truncates it; false, and nothing written, when the file already has that line.
bool export_session(const fs::path& env_file, std::string_view session_id);

// Sets the perch `id` up for process `pid` (Store::setup, recording `session` when there is
// one) and then makes the session's file name it. A session that takes another perch so leaves
// the one it had: that one is stopped (messages kept) when its record names the session. Returns
// the perch.
Perch setup_for_session(const Store& store, std::string_view id, std::int64_t pid,
                        const std::optional<std::string>& session);

// The live session that `perch` (whose record `read` is) belongs to: the session its record
// names, whose session file names it too (a worker: its parent), while the perch is alive. A perch
// belongs to one live session; another takes it only when told to (--takeover).
struct SessionOwner {
  std::string session;
  std::optional<std::int64_t> pid;
};
std::optional<SessionOwner> live_owner(const Store& store, const Perch& perch, const RecordRead& read);

// The live owner of perch `id`, when that is a session other than `session`.
std::optional<SessionOwner> other_live_owner(const Store& store, std::string_view id,
                                             const std::optional<std::string>& session);

// The pid of a watch that serves perch `perch` for the caller's own session already: one started
// under the same agent host `host` (after a compaction the agent starts again what it started
// before, and the plugin's monitor may serve the perch from the session's start), or, with no host
// to go by, one whose perch's record names `session`. A second watch then has nothing to do.
std::optional<std::int64_t> own_session_watch(const Store& store, const Perch& perch, std::optional<std::int64_t> host,
                                              const std::optional<std::string>& session);

// Who claims a perch: the process that is to own it, the session it runs in (if any), and
// whether it takes the perch over from another live session that holds it.
struct Claimant {
  std::int64_t pid = 0;
  std::optional<std::string> session;
  bool takeover = false;
};

// Throws pelk::Error (Failure) naming the owner when perch `id` belongs to a live session other
// than the claimant's and the claimant does not take it over; a claimant without a session is not
// refused. Reads only: for a claimant that must take a lock between the check and the set-up.
void check_claim(const Store& store, std::string_view id, const Claimant& claimant);

// Claims perch `id` for `claimant`: check_claim, then setup_for_session for its pid and session.
// Returns the perch.
Perch claim_perch(const Store& store, std::string_view id, const Claimant& claimant);

// The perch id made of a name (a directory's, say): characters outside A-Z a-z 0-9 . _ - become
// '-', at most 56 characters are kept (room for a suffix), and a name that would not start as an
// id does gets "p-" before it. An empty name gives "agent".
std::string id_from_name(std::string_view name);

// How a session came to its perch: it had one (its session file names it, or, for a session
// resumed after its end, the perch's record does), the user chose it (PELK_PERCH), or pelk
// derived it from the session's working directory.
enum class PerchOrigin { Kept, Chosen, Derived };

struct SessionPerch {
  Perch perch;
  PerchOrigin origin = PerchOrigin::Derived;
  // The id that was wanted, when another live session or process held it and a suffix was added.
  std::optional<std::string> wanted;
};

// The perch of `session` at its start, ready for it: the one it has (set up again for process
// `pid` when it is not alive; a perch's record is looked at only for a `resumed` session), else
// the first of `wanted`, wanted-2, wanted-3, ... that is not
// alive for anyone else, claimed for `pid` and the session; `wanted` is `chosen` when given, else
// id_from_name of `working_dir`'s name. Only the agent host's SessionStart hook and the plugin's
// monitor call it: every other command finds its caller through the session file. Throws
// pelk::Error (a usage error for an invalid `chosen`).
SessionPerch take_session_perch(const Store& store, std::string_view session, std::int64_t pid, bool resumed,
                                const std::optional<std::string>& chosen, const fs::path& working_dir);

// Takes the perches that `session` owns now out of service, with their nested workers, and
// forgets its session file. A perch is the session's when its record names the session, or when
// the session's file names it and its record names no other session: one that another session
// has taken over is left to that session. Returns the perches it stopped (not those stopped
// already).
std::vector<Perch> retire_session(const Store& store, std::string_view session);

// A session that its host process cleared (the host goes on with a new session id): its perch
// passes to the next session that host starts. cleared/<host pid>.json holds the session id. A
// session without a session file has no perch to pass on: false, and nothing is written.
bool note_cleared_session(const StateRoot& root, std::int64_t host_pid, std::string_view session_id);

// Binds `session_id` to the perch of the session that `host_pid` cleared (its session file and
// the perch's record), and forgets the cleared one. The perch id, or std::nullopt when the host cleared no session that
// had one.
std::optional<std::string> rebind_cleared_session(const Store& store, std::int64_t host_pid,
                                                  std::string_view session_id);

// The caller's own perch: PELK_SESSION_ID names the session file, whose pelk_id must be an
// existing perch. Nothing is guessed. Throws pelk::Error (Failure) whose message starts with
// "Could not determine your perch" and says why.
Perch resolve_caller(const Store& store, const Environment& environment);

}  // namespace pelk
