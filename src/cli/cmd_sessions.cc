// The agent host's hooks: session-resume (SessionStart), cleanup-session (SessionEnd),
// hook-subagent-start (SubagentStart) and hook-subagent-stop (SubagentStop). A hook never fails
// the host: whatever goes wrong is a notice on standard error and exit status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "app.h"
#include "census.h"
#include "error.h"
#include "files.h"
#include "host.h"
#include "hook_payload.h"
#include "ids.h"
#include "perch.h"
#include "session.h"
#include "store_commands.h"
#include "workers.h"

namespace pelk::cli {

namespace {

constexpr const char* kParentVariable = "PELK_PARENT_ID";

// The hook's payload; a terminal on standard input means there is none.
std::string read_stdin() { return ::isatty(STDIN_FILENO) ? std::string() : read_standard_input(); }

// Runs a hook body; anything it throws becomes a notice, never a failing exit status.
void as_hook(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    note("pelk " + name + ": could not finish: " + e.what());
  }
}


void print_hook_context(const char* event, const std::string& context) {
  OrderedJson output = {{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", context}}}};
  std::string text = output.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

constexpr const char* kEnvFileVariable = "CLAUDE_ENV_FILE";

// What every agent of a session needs to know to take part. `listening`: a poller already
// serves its perch (a clear keeps the host's background commands running).
std::string how_to_take_part(const std::optional<std::string>& own, bool listening) {
  const std::string id = own.value_or("<id>");
  std::string text = own ? "Your pelk perch in this session is " + *own + "." : "pelk: choose a perch id for yourself.";
  if (listening) {
    text += " A poller listens on it already: its messages arrive as that background command's output.";
  } else {
    text += " To receive messages, run `pelk poll " + id +
            " --setup` as a background command and leave it running: it prints READY:" + id +
            ", then each message as a line `__REPLY_TO__:<sender>` followed by the message.";
  }
  return text +
         " Send with `echo <text> | pelk send <target>`, answer the sender of a message with `echo <text> | pelk "
         "reply <sender>`; both act for your perch, found through PELK_SESSION_ID.";
}

void session_resume() {
  HookPayload payload;
  try {
    payload = parse_hook_payload(read_stdin());
  } catch (const Error& e) {
    note(std::string("pelk session-resume: ignoring the payload: ") + e.what());
  }
  Store store = Store::from_environment();
  std::optional<std::string> own;
  if (payload.session_id) {
    const std::string& session = *payload.session_id;
    if (payload.source == "clear") {
      try {
        own = rebind_cleared_session(store.layout(), agent_host_pid(), session);
      } catch (const Error& e) {
        note(std::string("pelk session-resume: the cleared session's perch was not passed on: ") + e.what());
      }
    }
    if (const char* env_file = std::getenv(kEnvFileVariable); env_file && *env_file) {
      try {
        export_session(env_file, session);
      } catch (const Error& e) {
        note(std::string("pelk session-resume: ") + kSessionVariable + " not exported: " + e.what());
      }
    }
    if (!own) {
      try {
        own = read_session_file(store.layout(), session);
      } catch (const Error&) {
        // A new session has no perch yet.
      }
    }
  }
  std::string perches;
  for (const PerchState& state : take_census(store, RecordNeed::Always)) {
    if (state.worker) continue;
    const RecordRead& read = *state.read;
    std::string about = state.alive ? "listening" : "offline";
    if (!read.ok()) {
      about += ", record unreadable";
    } else if (payload.session_id && read.record->session_id() == *payload.session_id) {
      about += ", this session";
    } else if (!read.record->session_id().empty()) {
      about += ", session " + read.record->session_id();
    }
    perches += (perches.empty() ? "" : "; ") + state.perch.id + " (" + about + ")";
  }
  if (perches.empty() && !payload.session_id) return;
  std::optional<Perch> own_perch = own ? store.find(*own) : std::nullopt;
  std::string context = how_to_take_part(own, own_perch && store.is_alive(*own_perch));
  if (!perches.empty()) {
    context += " pelk perches on this machine: " + perches +
               ". To serve an existing one from this session, run `pelk reboot <id>`.";
  }
  print_hook_context("SessionStart", context);
}

// The session that is ending: the payload's, else PELK_SESSION_ID. std::nullopt after a notice.
std::optional<std::string> ending_session(const HookPayload& payload) {
  if (payload.session_id) return payload.session_id;
  try {
    if (std::optional<std::string> session = session_from_environment()) return session;
  } catch (const Error& e) {
    note(std::string("pelk cleanup-session: ") + e.what() + "; nothing retired");
    return std::nullopt;
  }
  note(std::string("pelk cleanup-session: no session id in the payload or in ") + kSessionVariable +
       "; nothing retired");
  return std::nullopt;
}

void cleanup_session() {
  HookPayload payload;
  try {
    payload = parse_hook_payload(read_stdin());
  } catch (const Error& e) {
    // Retiring perches on the word of a payload that cannot be read is not safe.
    note(std::string("pelk cleanup-session: ") + e.what() + "; nothing retired");
    return;
  }
  std::optional<std::string> session = ending_session(payload);
  if (!session) return;
  Store store = Store::from_environment();
  if (payload.reason == "clear") {
    // The host goes on with a new session: its next SessionStart takes the perches over.
    if (path_exists(store.layout().session_file(*session))) {
      note_cleared_session(store.layout(), agent_host_pid(), *session);
      note("pelk cleanup-session: session " + *session + " cleared; its perch passes to the next session");
    }
    return;
  }

  // The session's perches: those whose record names it and the one its session file names,
  // with their nested workers.
  std::set<std::string> owners;
  try {
    owners.insert(read_session_file(store.layout(), *session));
  } catch (const Error&) {
    // No session file (or an unreadable one): the records still say which perches it had.
  }
  for (const PerchState& state : take_census(store, RecordNeed::Always)) {
    const RecordRead& read = *state.read;
    bool mine = (read.ok() && read.record->session_id() == *session) || owners.count(state.perch.id) > 0 ||
                (state.perch.nested_parent && owners.count(*state.perch.nested_parent) > 0);
    if (!mine) continue;
    if (!state.perch.nested_parent) owners.insert(state.perch.id);
    if (!state.ready && read.ok() && read.record->state() == kStateStopped) continue;
    store.stop(state.perch);
    marker("STOPPED:" + state.perch.id);
  }
  remove_file(store.layout().session_file(*session));
}

// The parent perch of the sub-agent's worker: PELK_PARENT_ID, else the perch of the payload's
// session. std::nullopt after a one-line "no_parent" notice that ends with `outcome`.
std::optional<Perch> find_parent(const Store& store, const HookPayload& payload, const std::string& hook,
                                 const std::string& outcome) {
  const std::string prefix = "pelk " + hook + ": no_parent: ";
  std::string name;
  if (const char* from_env = std::getenv(kParentVariable); from_env && *from_env) {
    validate_id(from_env, kParentVariable);
    name = from_env;
  } else if (!payload.session_id) {
    note(prefix + kParentVariable + " is not set and the payload names no session; " + outcome);
    return std::nullopt;
  } else {
    try {
      name = read_session_file(store.layout(), *payload.session_id);
    } catch (const Error& e) {
      note(prefix + kParentVariable + " is not set and " + e.what() + "; " + outcome);
      return std::nullopt;
    }
  }
  std::optional<Perch> parent = store.find(name);
  if (!parent || store.is_worker(*parent, store.read_record(*parent))) {
    note(prefix + "'" + name + (parent ? "' is a worker perch, not a parent" : "' is not a perch") + "; " + outcome);
    return std::nullopt;
  }
  return parent;
}

// The payload of a sub-agent hook; an empty one is refused like a malformed one.
HookPayload subagent_payload() {
  const std::string input = read_stdin();
  if (input.find_first_not_of(" \t\r\n") == std::string::npos) throw usage_error("no payload on standard input");
  return parse_hook_payload(input);
}

// Runs a sub-agent hook: a payload or id that is wrong is a notice ending in `outcome`.
void as_subagent_hook(const std::string& hook, const std::string& outcome,
                      const std::function<void(const HookPayload&)>& body) {
  try {
    body(subagent_payload());
  } catch (const Error& e) {
    if (e.exit() != Exit::Usage) throw;
    note("pelk " + hook + ": " + std::string(e.what()) + "; " + outcome);
  }
}

void subagent_start(const HookPayload& payload) {
  Store store = Store::from_environment();
  std::optional<Perch> parent = find_parent(store, payload, "hook-subagent-start", "no worker created");
  if (!parent) return;
  RecordRead parent_record = store.read_record(*parent);
  WorkerRequest request;
  request.pid = agent_host_pid();  // the worker lives while the host that runs the sub-agent does
  request.session_id = payload.session_id.value_or(parent_record.ok() ? parent_record.record->session_id() : "");
  request.agent_id = payload.agent_id.value_or("");
  NewWorker worker = create_nested_worker(store, *parent, request);
  if (!worker.notice.empty()) note("pelk hook-subagent-start: " + worker.notice);
  const std::string& id = worker.perch.id;
  const std::string& parent_id = parent->id;
  marker("WORKER:" + id);
  print_hook_context(
      "SubagentStart",
      "Your pelk perch is " + id + ", a worker of the perch " + parent_id +
          ". Always name yourself in pelk commands: PELK_SESSION_ID in your shell names your parent's perch, so a "
          "command without your id acts for " + parent_id + ". Reach your parent with `echo <text> | pelk send " +
          parent_id + " " + id + "`; answer a message with `echo <text> | pelk reply <sender> " + id +
          "`; receive with `pelk poll " + id + "` as a background command.");
}

void subagent_stop(const HookPayload& payload) {
  if (!payload.agent_id) {
    note("pelk hook-subagent-stop: the payload names no agent_id; nothing retired");
    return;
  }
  Store store = Store::from_environment();
  std::optional<Perch> parent = find_parent(store, payload, "hook-subagent-stop", "nothing retired");
  if (!parent) return;
  std::vector<Perch> workers = workers_of_agent(store, *parent, *payload.agent_id);
  if (workers.empty()) {
    note("pelk hook-subagent-stop: " + parent->id + " has no worker for that agent_id; nothing retired");
    return;
  }
  for (const Perch& worker : workers) {
    store.stop(worker);
    marker("STOPPED:" + worker.id);
  }
}

}  // namespace

void add_session_commands(std::vector<Command>& commands) {
  commands.push_back({.name = "session-resume",
                      .summary = "SessionStart hook: export PELK_SESSION_ID through CLAUDE_ENV_FILE, pass a cleared "
                                 "session's perch on, tell the agent how to listen and name the top-level perches "
                                 "(payload optional)",
                      .run = [](const Line&) { as_hook("session-resume", session_resume); }});
  commands.push_back({.name = "cleanup-session",
                      .summary = "SessionEnd hook: retire the perches and workers of the ending session (payload "
                                 "session_id, else PELK_SESSION_ID), messages kept; reason clear keeps them for the "
                                 "host's next session",
                      .run = [](const Line&) { as_hook("cleanup-session", cleanup_session); }});
  commands.push_back({.name = "hook-subagent-start",
                      .summary = "SubagentStart hook: create a nested worker perch of PELK_PARENT_ID (else of the "
                                 "payload session's perch)",
                      .run = [](const Line&) {
                        as_hook("hook-subagent-start", [] {
                          as_subagent_hook("hook-subagent-start", "no worker created", subagent_start);
                        });
                      }});
  commands.push_back({.name = "hook-subagent-stop",
                      .summary = "SubagentStop hook: retire the worker perch of the payload's agent_id (ready "
                                 "removed, messages kept)",
                      .run = [](const Line&) {
                        as_hook("hook-subagent-stop",
                                [] { as_subagent_hook("hook-subagent-stop", "nothing retired", subagent_stop); });
                      }});
}

}  // namespace pelk::cli
