// The agent host's hooks: session-resume (SessionStart), cleanup-session (SessionEnd) and
// hook-subagent-start (SubagentStart). A hook never fails the host: whatever goes wrong is a
// notice on standard error and exit status 0.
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

void session_resume() {
  HookPayload payload;
  try {
    payload = parse_hook_payload(read_stdin());
  } catch (const Error& e) {
    note(std::string("pelk session-resume: ignoring the payload: ") + e.what());
  }
  Store store = Store::from_environment();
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
  if (perches.empty()) return;
  print_hook_context("SessionStart",
                     "pelk perches on this machine: " + perches +
                         ". To serve one of them from this session, run `pelk reboot <id>`; to start a new one, "
                         "`pelk setup <id>`.");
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
    if (!state.ready && read.ok() && read.record->state() == "stopped") continue;
    store.stop(state.perch);
    marker("STOPPED:" + state.perch.id);
  }
  remove_file(store.layout().session_file(*session));
}

// The parent perch id for a new worker, or std::nullopt after a one-line notice saying why not.
std::optional<std::string> parent_id(const Store& store, const HookPayload& payload) {
  const char* from_env = std::getenv(kParentVariable);
  if (from_env && *from_env) {
    validate_id(from_env, kParentVariable);
    return std::string(from_env);
  }
  if (!payload.session_id) {
    note(std::string("pelk hook-subagent-start: no_parent: ") + kParentVariable +
         " is not set and the payload names no session; no worker created");
    return std::nullopt;
  }
  try {
    return read_session_file(store.layout(), *payload.session_id);
  } catch (const Error& e) {
    note(std::string("pelk hook-subagent-start: no_parent: ") + kParentVariable + " is not set and " + e.what() +
         "; no worker created");
    return std::nullopt;
  }
}

void subagent_start() {
  const std::string input = read_stdin();
  HookPayload payload;
  try {
    if (input.find_first_not_of(" \t\r\n") == std::string::npos) throw usage_error("no payload on standard input");
    payload = parse_hook_payload(input);
    Store store = Store::from_environment();
    std::optional<std::string> parent_name = parent_id(store, payload);
    if (!parent_name) return;

    std::optional<Perch> parent = store.find(*parent_name);
    RecordRead parent_record;
    if (parent) parent_record = store.read_record(*parent);
    if (!parent || store.is_worker(*parent, parent_record)) {
      note("pelk hook-subagent-start: no_parent: '" + *parent_name +
           (parent ? "' is a worker perch, not a parent" : "' is not a perch") + "; no worker created");
      return;
    }
    WorkerRequest request;
    request.pid = ::getppid();  // the agent host that runs the sub-agent
    request.session_id = payload.session_id.value_or(parent_record.ok() ? parent_record.record->session_id() : "");
    request.agent_id = payload.agent_id.value_or("");
    NewWorker worker = create_nested_worker(store, *parent, request);
    if (!worker.notice.empty()) note("pelk hook-subagent-start: " + worker.notice);
    const std::string& id = worker.perch.id;
    marker("WORKER:" + id);
    print_hook_context("SubagentStart",
                       "Your pelk perch is " + id + ", a worker of the perch " + *parent_name +
                           ". Receive messages with `pelk poll " + id + "`; reach your parent with `pelk send " +
                           *parent_name + " " + id + "` (the message on standard input).");
  } catch (const Error& e) {
    if (e.exit() != Exit::Usage) throw;
    note("pelk hook-subagent-start: " + std::string(e.what()) + "; no worker created");
  }
}

}  // namespace

void add_session_commands(Commands& commands) {
  commands.add("session-resume", [](CLI::App& app) {
    app.add_subcommand("session-resume",
                       "SessionStart hook: name the top-level perches on standard output (payload optional)")
        ->callback([] { as_hook("session-resume", session_resume); });
  });
  commands.add("cleanup-session", [](CLI::App& app) {
    app.add_subcommand("cleanup-session",
                       "SessionEnd hook: retire the perches of the ending session (payload session_id, else "
                       "PELK_SESSION_ID); messages are kept")
        ->callback([] { as_hook("cleanup-session", cleanup_session); });
  });
  commands.add("hook-subagent-start", [](CLI::App& app) {
    app.add_subcommand("hook-subagent-start",
                       "SubagentStart hook: create a nested worker perch of PELK_PARENT_ID (else of the payload "
                       "session's perch)")
        ->callback([] { as_hook("hook-subagent-start", subagent_start); });
  });
}

}  // namespace pelk::cli
