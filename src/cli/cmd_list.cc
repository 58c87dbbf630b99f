// list: which perches are listening now, and with --all which are not; with --remote those of the
// other machines too, as the bridge's presence has them.
#include <algorithm>
#include <cstdio>
#include <string>

#include "bridge/paths.h"
#include "bridge/remote.h"
#include "cli/app.h"
#include "live/psyche.h"
#include "live/status.h"
#include "store/census.h"
#include "store/error.h"
#include "store/inbox.h"
#include "store/listener_lock.h"
#include "store/perch.h"
#include "text/controls.h"

namespace pelk::cli {

namespace {

// Collects the perches of this machine and, on request, those the bridge knows of, and prints them
// as text lines or as one JSON document. run_list drives it: visit_perches hands over a PerchState
// at a time, which text_line or json_entry turns into output, and the remote machines follow from
// one read of the bridge's status. Local and remote perches share one count, which decides whether
// the empty hint appears. Failures to read an inbox or a runner state become values in the output,
// so one damaged perch does not end the listing.
constexpr const char* kEmptyHint = "No online listeners. Pass --all to include offline.";

// In text, verbose switches on everything after the id. In JSON the counts, pids and spending are
// there without it, and verbose adds just the record and its error.
struct ListOptions {
  bool verbose = false;
  bool all = false;
  bool json = false;
  bool remote = false;
};

// The pending counts, or why they are unknown.
struct Pending {
  // Unset means that counting failed and error holds the reason; an empty inbox is a count of
  // zero, not an unset one.
  std::optional<InboxCount> count;
  std::string error;
};

Pending pending_of(const Perch& perch) {
  try {
    return {count_inbox(perch.paths.inbox()), ""};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

// A Psyche's runner state, read for its spending and limits; only a Psyche's perch has one.
std::optional<live::RunnerState> psyche_state(const PerchState& state) {
  // The name is tested before the file is read, so ordinary perches cost no extra read. A nested
  // perch is left out even when its id ends with the suffix. A state that cannot be read gives the
  // same result as none, and the caller then omits the spending.
  if (state.perch.nested_parent || !state.perch.id.ends_with(live::kPsycheSuffix)) return std::nullopt;
  try {
    return live::read_runner_state(state.perch);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string text_line(const PerchState& state, const ListOptions& options) {
  std::string line = (state.alive ? "ACTIVE:" : "OFFLINE:") + state.perch.id;
  // The short form returns before the inbox, the listener locks or the runner state are touched,
  // so a plain list stays cheap. With verbose a line grows to something like "ACTIVE:ann pending=2
  // deferred=0 listening=yes poller=4711", followed by the record.
  if (!options.verbose) return line;
  Pending pending = pending_of(state.perch);
  if (pending.count) {
    line +=
        " pending=" + std::to_string(pending.count->pending) + " deferred=" + std::to_string(pending.count->deferred);
  } else {
    line += " pending=? (" + pending.error + ")";
  }
  // Asked separately from alive, which concerns the process in the record. ACTIVE together with
  // listening=no is therefore a normal result.
  const Listeners listeners = listeners_at(state.perch.paths);
  // A listener can be known to be there while its pid is not; the line then shows "poller=?"
  // instead of dropping the field.
  auto pid = [](const ListenerPresence& presence) {
    return presence.pid ? std::to_string(*presence.pid) : std::string("?");
  };
  line += listeners.listening() ? " listening=yes" : " listening=no";
  if (listeners.poller.listening) line += " poller=" + pid(listeners.poller);
  if (listeners.watcher.listening) line += " watcher=" + pid(listeners.watcher);
  if (std::optional<live::RunnerState> psyche = psyche_state(state)) {
    line += " " + live::spend_fields(*psyche, listeners.poller.listening, live::wall_now());
  }
  // The dereference needs a record that visit_perches has read. run_list ensures it: with --all it
  // asks for RecordNeed::Always, and without it perches that are not alive are dropped before they
  // get here.
  const RecordRead& read = *state.read;
  if (read.ok()) {
    line += " " + text::escape_json_controls(read.record->dump());
  } else {
    line += " record unreadable: " + (read.missing() ? std::string("no info.json") : read.error);
  }
  return line;
}

OrderedJson json_entry(const PerchState& state, const ListOptions& options) {
  OrderedJson entry;
  entry["id"] = state.perch.id;
  entry["status"] = state.alive ? "active" : "offline";
  entry["worker"] = state.worker;
  std::optional<std::string> parent = parent_of(state);
  // Both branches are wrapped in OrderedJson because the conditional operator needs one common
  // type. Parent, pids and counts become null when unknown, so their keys are there in each entry;
  // "psyche" is left out instead when there is no runner state.
  entry["parent"] = parent ? OrderedJson(*parent) : OrderedJson(nullptr);
  const Listeners listeners = listeners_at(state.perch.paths);
  entry["listening"] = listeners.listening();
  entry["poller_pid"] = listeners.poller.pid ? OrderedJson(*listeners.poller.pid) : OrderedJson(nullptr);
  entry["watcher_pid"] = listeners.watcher.pid ? OrderedJson(*listeners.watcher.pid) : OrderedJson(nullptr);
  Pending pending = pending_of(state.perch);
  entry["pending"] = pending.count ? OrderedJson(pending.count->pending) : OrderedJson(nullptr);
  entry["deferred"] = pending.count ? OrderedJson(pending.count->deferred) : OrderedJson(nullptr);
  if (std::optional<live::RunnerState> psyche = psyche_state(state)) {
    entry["psyche"] = live::spend_json(*psyche, listeners.poller.listening, live::wall_now());
  }
  if (!options.verbose) return entry;
  const RecordRead& read = *state.read;
  entry["record"] = read.ok() ? read.record->json() : OrderedJson(nullptr);
  // Exactly one of the pair "record" and "record_error" is meant to carry information: a readable
  // record comes with a null error, an unreadable one with a null record and the reason.
  entry["record_error"] = read.ok() ? OrderedJson(nullptr) : OrderedJson(read.why());
  return entry;
}

std::string remote_line(const bridge::RemoteMachine& machine, const bridge::RemotePerch& perch,
                        const ListOptions& options) {
  std::string line = (perch.active() ? "ACTIVE:" : "OFFLINE:") + perch.id + "@" + machine.machine;
  // The announced time belongs to the machine, so the perches of one machine all show the same
  // one.
  if (options.verbose)
    line += std::string(" listening=") + (perch.listening() ? "yes" : "no") + " announced=" + machine.updated;
  return line;
}

// The other machines and the bridge that told of them, for --json.
OrderedJson remote_json(const bridge::StatusRead& read, const std::vector<bridge::RemoteMachine>& machines,
                        const ListOptions& options) {
  OrderedJson bridge;
  bridge["running"] = read.running;
  bridge["connected"] = bridge::presence_known(read);
  bridge["machine"] = read.status ? OrderedJson(read.status->machine) : OrderedJson(nullptr);
  OrderedJson list = OrderedJson::array();
  for (const bridge::RemoteMachine& machine : machines) {
    OrderedJson perches = OrderedJson::array();
    for (const bridge::RemotePerch& perch : machine.perches) {
      // Must stay the same test as in run_list, which counts the remote perches; otherwise the
      // count and the document would disagree. A machine whose perches are all filtered out is
      // still listed, with an empty array.
      if (!perch.active() && !options.all) continue;
      perches.push_back({{"id", perch.id + "@" + machine.machine},
                         {"status", perch.active() ? "active" : "offline"},
                         {"listening", perch.listening()}});
    }
    list.push_back({{"machine", machine.machine}, {"announced", machine.updated}, {"perches", std::move(perches)}});
  }
  return {{"bridge", std::move(bridge)}, {"machines", std::move(list)}};
}

// The other machines as the bridge last saw them, sorted; `note` says so when that is not now.
std::vector<bridge::RemoteMachine> remote_machines(const bridge::StatusRead& read, std::string& note) {
  if (!read.running || !read.status) {
    note = "pelk: no bridge runs here (pelk bridge), so the perches of other machines are unknown";
    return {};
  }
  // A lost connection does not empty the list: the last snapshot is still returned and the note
  // gives its time. The note stays untouched when the bridge is connected, and run_list takes an
  // empty note as nothing to say.
  if (!read.status->connected) {
    note = "pelk: the bridge is not connected now; the other machines are as it saw them at " + read.status->updated;
  }
  // A copy, since the status is const and sorting needs to move elements. Ordering by machine and
  // then by perch id keeps the output independent of the order in the snapshot.
  std::vector<bridge::RemoteMachine> machines = read.status->machines;
  std::sort(machines.begin(), machines.end(), [](const auto& x, const auto& y) { return x.machine < y.machine; });
  for (bridge::RemoteMachine& machine : machines) {
    std::sort(machine.perches.begin(), machine.perches.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  }
  return machines;
}

void run_list(Context& context, const ListOptions& options) {
  const Store& store = context.store();
  // Without --all only live perches are shown, and a perch without its ready marker is not live.
  OrderedJson perches = OrderedJson::array();
  std::string lines;
  std::size_t shown = 0;
  // RecordNeed is chosen together with the filter in the callback. Asking for less with --all
  // would leave text_line and json_entry without the record they dereference.
  visit_perches(store, options.all ? RecordNeed::Always : RecordNeed::OnlyWhenReady, [&](const PerchState& state) {
    if (!state.alive && !options.all) return;
    ++shown;
    if (options.json) {
      perches.push_back(json_entry(state, options));
    } else {
      lines += text_line(state, options) + "\n";
    }
  });
  OrderedJson document_json{{"perches", std::move(perches)}};
  std::string remote_note;
  if (options.remote) {
    const bridge::StatusRead read = bridge::read_status(bridge::bridge_paths(store.root()));
    const std::vector<bridge::RemoteMachine> machines = remote_machines(read, remote_note);
    for (const bridge::RemoteMachine& machine : machines) {
      for (const bridge::RemotePerch& perch : machine.perches) {
        if (!perch.active() && !options.all) continue;
        ++shown;
        if (!options.json) lines += remote_line(machine, perch, options) + "\n";
      }
    }
    // Adds "bridge" and "machines" beside "perches" at the top level, so local entries keep their
    // place whether or not --remote is given.
    if (options.json) document_json.update(remote_json(read, machines, options));
  }
  // The replace handler puts a substitution character where a string is not valid UTF-8; the
  // library's default would throw and lose the whole document over one bad byte. An indent of -1
  // keeps the document on one line.
  if (options.json) {
    // Scripts always get a document, an empty list included.
    std::string document =
        text::escape_json_controls(document_json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
    document += '\n';
    context.out(document);
  }
  // The count includes remote perches, so one active perch on another machine is enough to
  // suppress the hint even when this machine has none.
  if (shown == 0) {
    context.note(kEmptyHint);
  } else {
    context.err(lines);
  }
  if (!remote_note.empty()) context.note(remote_note);
}

}  // namespace

void add_list_commands(std::vector<Command>& commands) {
  commands.push_back(
      {.name = "list",
       .summary = "Show the perches that are listening now (on standard error)",
       .options = {{"--verbose", 'v', "",
                    "Add each perch's pending and deferred message counts, whether a poller listens now, and its "
                    "record"},
                   {"--all", 'a', "", "Include offline perches"},
                   {"--json", '\0', "",
                    "Print the listing as one JSON document on standard output instead, with the counts and the "
                    "poller"},
                   {"--remote", '\0', "",
                    "Add the perches of the other machines, as this machine's bridge (pelk bridge) sees them: "
                    "<perch>@<machine>"}},
       .footer =
           "ACTIVE: the perch is set up (its ready marker exists) and the process its record names runs; that\n"
           "process may hear nothing. listening: a watcher (pelk watch) or a poller (pelk poll) serves the perch\n"
           "now, and its pid is shown; only then does a message sent to the perch get told or handed out at once.",
       .run = [](Context& context, const Line& line) {
         run_list(context, {.verbose = line.flag("--verbose"),
                            .all = line.flag("--all"),
                            .json = line.flag("--json"),
                            .remote = line.flag("--remote")});
       }});
}

}  // namespace pelk::cli
