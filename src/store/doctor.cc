/*
 * Examines the perches and session files of a store and repairs part of what it finds. diagnose()
 * visits the perches once, adding what it finds to the lists of a Diagnosis, and then checks the
 * session files. repair() passes those lists to the repairs in a fixed order and diagnoses again,
 * since a repair makes the earlier findings stale. Time passes between finding and repairing, so
 * end_hostless_listeners() and sweep_orphans() look at each perch again before they touch it.
 */
#include "store/doctor.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "store/census.h"
#include "store/dir_entries.h"
#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "store/listener_lock.h"
#include "store/liveness.h"
#include "store/session.h"

namespace pelk {

namespace {

// Why a perch is not alive, in a few words.
std::string why_not_alive(const PerchState& state) {
  const RecordRead& read = *state.read;
  std::string why;
  auto add = [&why](const std::string& part) { why += (why.empty() ? "" : "; ") + part; };
  // The parts keep this order: a stopped record with a running pid and no marker gives "stopped;
  // no ready marker".
  if (read.ok() && read.record->state() == kStateStopped) add("stopped");
  if (!state.ready) add("no ready marker");
  if (read.missing()) {
    add("no record");
  } else if (!read.ok()) {
    add("record unreadable");
  } else if (auto pid = read.record->pid()) {
    if (!state.pid_running) add("pid " + std::to_string(*pid) + " not running");
  } else {
    add("no pid");
  }
  return why;
}

void find_dangling_sessions(const Store& store, Diagnosis& diagnosis) {
  const fs::path sessions = store.root().sessions();
  std::vector<std::string> names;
  try {
    DirEntries dir(store.root(), sessions, IfAbsent::EmptyIfNoEntry);
    while (std::optional<DirEntries::Entry> entry = dir.next()) {
      if (entry->name.front() != '.' && entry->name.size() > 5 && entry->name.ends_with(".json")) {
        names.emplace_back(entry->name);
      }
    }
  } catch (const Error& e) {
    // A failed listing becomes a finding, so what was learned about the perches is still returned;
    // a missing directory lists as empty and gives none.
    diagnosis.dangling_sessions.push_back({"sessions/", e.what(), {}});
    return;
  }
  // The kernel gives entries in no set order; sorting keeps the report the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string session = name.substr(0, name.size() - 5);
    if (!is_valid_id(session)) {
      diagnosis.dangling_sessions.push_back({name, "not named after a valid session id", {}});
      continue;
    }
    try {
      std::string id = read_session_file(store.root(), session);
      if (!store.find(id))
        diagnosis.dangling_sessions.push_back({name, "names perch '" + id + "', which does not exist", {}});
    } catch (const Error& e) {
      diagnosis.dangling_sessions.push_back({name, e.what(), {}});
    }
  }
}

}  // namespace

std::size_t Diagnosis::problems() const {
  std::size_t count = 0;
  for (const FindingKind& kind : kFindingKinds) {
    if (kind.problem) count += (this->*kind.findings).size();
  }
  return count;
}

Diagnosis diagnose(const Store& store) {
  Diagnosis diagnosis;
  // A parent sorts before its workers (its id is a prefix of theirs), so one pass suffices.
  std::unordered_map<std::string, bool> has_record;
  visit_perches(store, RecordNeed::Always, [&](PerchState& state) {
    ++diagnosis.perches;
    const RecordRead& read = *state.read;
    const std::string& id = state.perch.id;
    // Only perches outside a nested/ directory are noted, and with false when info.json is
    // missing: the directory alone does not make a parent.
    if (!state.perch.nested_parent) has_record.emplace(id, !read.missing());
    if (std::size_t claimed = count_stranded_claims(state.perch.paths)) {
      diagnosis.stranded_claims.push_back(
          {id, std::to_string(claimed) + (claimed == 1 ? " message" : " messages") + " claimed by a poller that ended",
           state.perch});
    }
    if (!read.ok()) {
      diagnosis.unreadable.push_back({id, read.missing() ? "no info.json" : read.error, {}});
    }
    for (ListenerKind kind : {ListenerKind::Watcher, ListenerKind::Poller}) {
      const ListenerPresence listener = listener_presence(state.perch.paths, kind);
      // A listener that names no host is not reported here: there is nothing to have ended.
      if (listener.listening && listener.host_pid && !pid_alive(listener.host_pid)) {
        diagnosis.hostless_listeners.push_back(
            {id,
             std::string(kind == ListenerKind::Watcher ? "watcher" : "poller") + " (pid " +
                 (listener.pid ? std::to_string(*listener.pid) : std::string("unknown")) + ") serves agent host pid " +
                 std::to_string(*listener.host_pid) + ", which has ended",
             state.perch, kind});
      }
    }
    // A perch that is no worker ends here: when not alive it is offline, and the checks below are
    // for workers.
    if (!state.worker) {
      if (!state.alive) diagnosis.offline.push_back({id, why_not_alive(state), {}});
      return;
    }
    if (!state.perch.nested_parent) {
      diagnosis.legacy_workers.push_back({id, "beside its parent instead of in its nested/ directory", {}});
    }
    // A worker retired when its sub-agent ended is offline, not orphaned: its messages wait.
    const bool retired = read.ok() && read.record->state() == kStateStopped && !state.ready;
    // Left empty for a retired worker, so that only a missing parent can still make it an orphan.
    std::string why = state.alive || retired ? "" : why_not_alive(state);
    if (std::optional<std::string> parent = parent_of(state)) {
      auto it = has_record.find(*parent);
      // A live worker gets here too: under a `q` without a record it becomes an orphan whose only
      // reason is "parent 'q' is gone".
      if (it == has_record.end() || !it->second)
        why += (why.empty() ? "" : "; ") + ("parent '" + *parent + "' is gone");
    }
    if (!why.empty()) {
      diagnosis.orphans.push_back({id, why, state.perch});
    } else if (retired) {
      diagnosis.offline.push_back({id, "retired worker", {}});
    }
  });
  find_dangling_sessions(store, diagnosis);
  return diagnosis;
}

std::vector<EndedListener> end_hostless_listeners(const std::vector<Finding>& listeners) {
  std::vector<EndedListener> ended;
  for (const Finding& finding : listeners) {
    if (!finding.perch || !finding.listener) continue;
    const PerchPaths& paths = finding.perch->paths;
    const ListenerPresence before = listener_presence(paths, *finding.listener);
    // Let go since the diagnosis: no request is written and nothing is reported.
    if (!before.listening) continue;
    const fs::path request =
        *finding.listener == ListenerKind::Watcher ? paths.watcher_takeover_request() : paths.takeover_request();
    char mine[32];
    std::snprintf(mine, sizeof mine, "%lld\n", static_cast<long long>(::getpid()));
    paths.root.write_file_atomic(request, mine);
    bool gone = false;
    // Up to 500 looks, 10 ms apart: about 5 seconds for each listener, one after the other.
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !listener_presence(paths, *finding.listener).listening;
      if (!gone) ::usleep(10000);
    }
    // Withdrawn whether or not the listener ended, so that the request does not outlive the wait.
    paths.root.remove_file(request);
    ended.push_back({finding.id,
                     std::string(*finding.listener == ListenerKind::Watcher ? "watcher" : "poller") + " (pid " +
                         (before.pid ? std::to_string(*before.pid) : std::string("unknown")) + ")",
                     gone});
  }
  return ended;
}

SweepResult sweep_orphans(const Store& store, const std::vector<Finding>& orphans) {
  SweepResult result;
  for (const Finding& orphan : orphans) {
    if (!orphan.perch) continue;
    // Asked again because the diagnosis may be old, and because a live worker whose parent is gone
    // is listed as an orphan too.
    if (store.is_alive(*orphan.perch)) {
      result.kept.push_back({orphan.id, "alive; left in place", orphan.perch});
      continue;
    }
    store.root().make_dirs(store.root().trash());
    // The unique suffix lets the same id be swept more than once without the places in the trash
    // colliding.
    fs::path to = store.root().trash() / (orphan.id + "." + unique_name());
    if (!store.root().rename_entry(orphan.perch->paths.dir, to)) continue;  // gone meanwhile
    result.moved.push_back({orphan.id, to});
  }
  return result;
}

Diagnosis repair(const Store& store, Diagnosis diagnosis, const RepairNotes& notes) {
  if (!diagnosis.stranded_claims.empty()) {
    for (const Finding& stranded : diagnosis.stranded_claims) {
      if (const std::size_t back = return_stranded_claims(stranded.perch->paths); back > 0) {
        notes.claims_returned(stranded, back);
      }
    }
    // With orphans to sweep, the diagnosis after the sweep covers this one too.
    if (diagnosis.orphans.empty()) diagnosis = diagnose(store);
  }
  if (!diagnosis.hostless_listeners.empty()) {
    for (const EndedListener& listener : end_hostless_listeners(diagnosis.hostless_listeners)) {
      notes.listener_asked(listener);
    }
    // Also renews the list of orphans that the sweep below works from.
    diagnosis = diagnose(store);
  }
  if (!diagnosis.orphans.empty()) {
    notes.orphans_swept(sweep_orphans(store, diagnosis.orphans));
    diagnosis = diagnose(store);
  }
  return diagnosis;
}

}  // namespace pelk
