// The doctor's examination of the store: what is broken or left over, and the repairs it makes
// on request. Diagnosing is read-only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/listener_lock.h"
#include "store/perch.h"

namespace pelk {

struct Finding {
  std::string id;  // a perch id, or a session file name
  std::string why;
  std::optional<Perch> perch;                           // set for what --fix repairs; the rest are only reported
  std::optional<ListenerKind> listener = std::nullopt;  // which listener, for one whose host is gone
};

struct Diagnosis {
  std::size_t perches = 0;
  // Worker perches that are not alive (no ready marker, no record or a dead pid) or whose
  // parent perch has no record any more.
  std::vector<Finding> orphans;
  // Top-level perches that are not alive: informational, a listener may come back.
  std::vector<Finding> offline;
  std::vector<Finding> unreadable;
  // Workers beside their parent in the store instead of in its nested/ directory.
  std::vector<Finding> legacy_workers;
  // Session files that cannot be read or name a perch that does not exist.
  std::vector<Finding> dangling_sessions;
  // Perches with messages in claimed/ and no poller: a poller died while writing them out.
  std::vector<Finding> stranded_claims;
  // Watchers and pollers that live on after the agent host they served ended: nobody hears them.
  std::vector<Finding> hostless_listeners;

  // The findings of the kinds that are problems (see kFindingKinds).
  std::size_t problems() const;
  bool healthy() const { return problems() == 0; }
};

// Every kind of finding, in the order the doctor reports them: its heading, where a Diagnosis
// keeps it, and whether it is a problem (one makes the store unhealthy) or only information.
struct FindingKind {
  const char* heading;
  std::vector<Finding> Diagnosis::*findings;
  bool problem;
};
inline constexpr FindingKind kFindingKinds[] = {
    {"orphan worker perches detected", &Diagnosis::orphans, true},
    {"offline perches", &Diagnosis::offline, false},
    {"unreadable perch records", &Diagnosis::unreadable, true},
    {"legacy flat-layout worker perches", &Diagnosis::legacy_workers, true},
    {"dangling session files", &Diagnosis::dangling_sessions, true},
    {"messages stranded in claimed/", &Diagnosis::stranded_claims, true},
    {"listeners whose agent host is gone", &Diagnosis::hostless_listeners, true},
};

Diagnosis diagnose(const Store& store);

struct Swept {
  std::string id;
  fs::path to;
};

struct SweepResult {
  std::vector<Swept> moved;
  std::vector<Finding> kept;  // orphans that turned out to be alive, with the reason
};

struct EndedListener {
  std::string id;
  std::string what;    // "watcher (pid 12)"
  bool ended = false;  // false: it did not let go in time, or was gone already
};

// Asks each listener whose host is gone to end, the way a takeover does (it ends between two
// looks, giving back what it holds), and waits a few seconds for it. No process is signalled.
std::vector<EndedListener> end_hostless_listeners(const std::vector<Finding>& listeners);

// Moves each orphan (pending messages and all) to trash/<id>.<unique>. A worker that is alive
// when its turn comes is left where it is.
SweepResult sweep_orphans(const Store& store, const std::vector<Finding>& orphans);

// What the repairs tell as they are made.
struct RepairNotes {
  // `returned` messages that a dead poller had claimed went back into the inbox of `stranded`.
  std::function<void(const Finding& stranded, std::size_t returned)> claims_returned = [](const Finding&, std::size_t) {
  };
  std::function<void(const EndedListener&)> listener_asked = [](const EndedListener&) {};
  std::function<void(const SweepResult&)> orphans_swept = [](const SweepResult&) {};
};

// Makes the repairs that `diagnosis` calls for (what `doctor --fix` does), telling each to
// `notes`: the claims of dead pollers go back into their inboxes first, so that an orphan's
// messages reach trash/ pending rather than half handed out; then listeners whose agent host is
// gone are asked to end (end_hostless_listeners), and orphans are swept (sweep_orphans). Returns
// the store's diagnosis after them.
Diagnosis repair(const Store& store, Diagnosis diagnosis, const RepairNotes& notes);

}  // namespace pelk
