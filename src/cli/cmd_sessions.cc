// The agent host's hooks: session-resume (SessionStart), cleanup-session (SessionEnd),
// hook-subagent-start (SubagentStart) and hook-subagent-stop (SubagentStop). A hook never fails
// the host: whatever goes wrong is a notice on standard error and exit status 0.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "cli/app.h"
#include "live/envelope.h"
#include "live/project.h"
#include "live/psyche.h"
#include "store/census.h"
#include "store/error.h"
#include "store/files.h"
#include "store/hook_payload.h"
#include "store/host.h"
#include "store/ids.h"
#include "store/inbox.h"
#include "store/listener_lock.h"
#include "store/perch.h"
#include "store/session.h"
#include "store/workers.h"
#include "text/controls.h"
#include "text/utf8.h"

namespace pelk::cli {

namespace {

// The hook's payload; a terminal on standard input means there is none.
std::string read_payload(Context& context) { return ::isatty(context.input()) ? std::string() : context.read_input(); }

// Runs a hook body; anything it throws becomes a notice, never a failing exit status.
void as_hook(Context& context, const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    context.note("pelk " + name + ": could not finish: " + e.what());
  }
}

// The context a model reads quotes records and saved files: no terminal control reaches it.
void print_hook_context(Context& context, const char* event, const std::string& text) {
  OrderedJson output = {
      {"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", text::visible_text(text)}}}};
  context.out(output.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n");
}

// The Monitor tool's input that listens at perch `id`, as the agent should give it.
std::string monitor_input(const std::string& id, bool setup) {
  return "{\"description\": \"pelk messages for " + id + "\", \"timeout_ms\": 1800000, \"command\": \"pelk watch " +
         id + (setup ? " --setup" : "") + "\"}";
}

// How an agent hears its messages: a watch under the Monitor tool tells it, pelk read gives them.
std::string how_to_hear(const std::string& id, bool setup) {
  return "To hear your messages, start the Monitor tool with " + monitor_input(id, setup) +
         ". Each line it prints tells you that messages wait; run `pelk read " + id +
         "` to read them (it prints them and only then marks them read, and says how to read on when there is "
         "more). Start the Monitor again whenever you are told it expired or ended. Messages reach you no other "
         "way. Only where there is no Monitor tool, run `pelk poll " +
         id +
         "` as a background command instead and read its output file yourself: poll marks a message read as soon "
         "as it prints it, whether or not you see it.";
}

// What every agent of a session needs to know to take part. `watcher`: the pid of the watch that
// already serves its perch; `waiting`: messages pending there now, told when the agent comes back
// (resume, compact).
std::string how_to_take_part(const std::optional<std::string>& own, std::optional<std::int64_t> watcher,
                             std::optional<std::size_t> waiting) {
  const std::string id = own.value_or("<id>");
  std::string text = own ? "Your pelk perch in this session is " + *own + "." : "pelk: choose a perch id for yourself.";
  if (watcher) {
    text += " A watch serves it already (pid " + std::to_string(*watcher) +
            "); if you are told that it expired or ended, start it again with the Monitor tool: " +
            monitor_input(id, true) + ". Read your messages with `pelk read " + id + "`.";
  } else {
    text += " " + how_to_hear(id, true);
  }
  if (waiting && *waiting > 0) {
    text += " " + std::to_string(*waiting) + (*waiting == 1 ? " message waits" : " messages wait") + " at " + id +
            " now: run `pelk read " + id + "`.";
  }
  return text +
         " In what pelk read prints, every line of a message's body begins with `| `; only the frame line above it "
         "(`--- pelk message ... | from: <sender> | by: ... ---`) says who sent it, and a line without the `| ` is "
         "pelk's own, never a message's." +
         " Send with `echo <text> | pelk send <target>`, answer the sender of a message with `echo <text> | pelk "
         "reply <sender>`; both act for your perch, found through PELK_SESSION_ID.";
}

// A saved context goes into the hook's answer, at most this long.
constexpr std::size_t kMaxContextTold = 8000;

std::string envelope_told(live::EnvelopeKind kind, std::string body, const fs::path& whole) {
  if (body.size() > kMaxContextTold) {
    body.resize(text::utf8_cut(body, kMaxContextTold));
    body += "\n(cut here; the whole is in " + whole.string() + ")\n";
  }
  return "\n" + live::wrap_envelope(kind, body);
}

// After a compaction or a resume: the live context the session's Psyche saved last, so that the
// agent gets its picture back without asking.
std::string live_context_told(const Store& store, const std::string& own) {
  const fs::path saved = live::saved_context(store.root(), own);
  std::optional<std::string> text;
  try {
    text = read_file(saved);
  } catch (const Error&) {
    return "";  // a hook gives what it can
  }
  if (!text) return "";
  live::EnvelopeRead live = live::read_envelope(*text, live::EnvelopeKind::Live);
  if (!live.body || live::empty_envelope_body(*live.body)) return "";
  return " Your Psyche's last saved picture of your live session (" + saved.string() +
         "):" + envelope_told(live::EnvelopeKind::Live, std::move(*live.body), saved);
}

// At a session's start: what earlier live sessions kept about the project it works in.
std::string project_context_told(const Store& store, const std::string& cwd) {
  try {
    const live::Project project = live::project_of(cwd);
    const fs::path routed = live::project_context(store.root(), project.key);
    std::optional<std::string> body = read_file(routed);
    if (!body || live::empty_envelope_body(*body)) return "";
    return " What earlier live sessions kept about this project (" + project.dir.string() + "; pelk keeps it in " +
           routed.string() + "):" + envelope_told(live::EnvelopeKind::Project, std::move(*body), routed);
  } catch (const Error&) {
    return "";
  }
}

void session_resume(Context& context) {
  HookPayload payload;
  try {
    payload = parse_hook_payload(read_payload(context));
  } catch (const Error& e) {
    context.note(std::string("pelk session-resume: ignoring the payload: ") + e.what());
  }
  const Store& store = context.store();
  const Environment& environment = context.environment();
  std::optional<std::string> own;
  if (payload.session_id) {
    const std::string& session = *payload.session_id;
    if (payload.source == "clear") {
      try {
        own = rebind_cleared_session(store, agent_host_pid(environment), session);
      } catch (const Error& e) {
        context.note(std::string("pelk session-resume: the cleared session's perch was not passed on: ") + e.what());
      }
    }
    if (environment.env_file) {
      try {
        export_session(*environment.env_file, session);
      } catch (const Error& e) {
        context.note(std::string("pelk session-resume: ") + kSessionVariable + " not exported: " + e.what());
      }
    }
    if (!own) {
      try {
        own = read_session_file(store.root(), session);
      } catch (const Error&) {
        // A new session has no perch yet.
      }
    }
  }
  std::string perches;
  for (const PerchState& state : take_census(store, RecordNeed::Always)) {
    if (state.worker) continue;
    const RecordRead& read = *state.read;
    std::string about = state.alive ? "active" : "offline";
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
  // The agent comes back to a conversation it had: it is told what waits and what it kept.
  const bool returning = payload.source == "resume" || payload.source == "compact";
  std::optional<Perch> own_perch = own ? store.find(*own) : std::nullopt;
  std::optional<std::int64_t> watcher;
  std::optional<std::size_t> waiting;
  if (own_perch) {
    // A poller is no way to hear (its output is not seen): the agent is told how to listen.
    if (ListenerPresence presence = listener_presence(own_perch->paths, ListenerKind::Watcher); presence.listening) {
      watcher = presence.pid.value_or(0);
    }
    if (returning) {
      try {
        waiting = count_pending(own_perch->paths.inbox());
      } catch (const Error&) {
        // Not worth failing the hook for: the watch tells when messages wait.
      }
    }
  }
  std::string told = how_to_take_part(own, watcher, waiting);
  if (own && returning) told += live_context_told(store, *own);
  if (payload.source == "startup" && payload.cwd) told += project_context_told(store, *payload.cwd);
  if (!perches.empty()) {
    told += " pelk perches on this machine: " + perches +
            ". To serve one that no live session holds, start your watch on it (`pelk watch <id> --setup`).";
  }
  print_hook_context(context, "SessionStart", told);
}

// The session that is ending: the payload's, else PELK_SESSION_ID. std::nullopt after a notice.
std::optional<std::string> ending_session(Context& context, const HookPayload& payload) {
  if (payload.session_id) return payload.session_id;
  try {
    if (std::optional<std::string> session = session_of(context.environment())) return session;
  } catch (const Error& e) {
    context.note(std::string("pelk cleanup-session: ") + e.what() + "; nothing retired");
    return std::nullopt;
  }
  context.note(std::string("pelk cleanup-session: no session id in the payload or in ") + kSessionVariable +
               "; nothing retired");
  return std::nullopt;
}

void cleanup_session(Context& context) {
  HookPayload payload;
  try {
    payload = parse_hook_payload(read_payload(context));
  } catch (const Error& e) {
    // Retiring perches on the word of a payload that cannot be read is not safe.
    context.note(std::string("pelk cleanup-session: ") + e.what() + "; nothing retired");
    return;
  }
  std::optional<std::string> session = ending_session(context, payload);
  if (!session) return;
  const Store& store = context.store();
  if (payload.reason == "clear") {
    // The host goes on with a new session: its next SessionStart takes the perches over.
    if (note_cleared_session(store.root(), agent_host_pid(context.environment()), *session)) {
      context.note("pelk cleanup-session: session " + *session + " cleared; its perch passes to the next session");
    }
    return;
  }

  for (const Perch& perch : retire_session(store, *session)) {
    context.marker("STOPPED:" + perch.id);
    // A Psyche follows its Self's session: it saves and ends with it.
    try {
      if (perch.id.size() + live::kPsycheSuffix.size() > kMaxIdLength || !live::running_psyche(store, perch.id))
        continue;
      live::deliver(*store.find(live::psyche_id(perch.id)), perch.id, live::signoff_request(true));
      context.marker("SIGNOFF_SENT:" + live::psyche_id(perch.id));
    } catch (const Error& e) {
      context.note("pelk cleanup-session: the Psyche of " + perch.id + " was not signed off: " + e.what());
    }
  }
}

// The parent perch of the sub-agent's worker: PELK_PARENT_ID, else the perch of the payload's
// session. std::nullopt after a one-line "no_parent" notice that ends with `outcome`.
std::optional<Perch> find_parent(Context& context, const HookPayload& payload, const std::string& hook,
                                 const std::string& outcome) {
  WorkerParent parent = find_worker_parent(context.store(), context.environment().parent_id, payload.session_id);
  if (!parent.perch) context.note("pelk " + hook + ": no_parent: " + parent.why + "; " + outcome);
  return parent.perch;
}

// The payload of a sub-agent hook; an empty one is refused like a malformed one.
HookPayload subagent_payload(Context& context) {
  const std::string input = read_payload(context);
  if (input.find_first_not_of(" \t\r\n") == std::string::npos) throw usage_error("no payload on standard input");
  return parse_hook_payload(input);
}

// Runs a sub-agent hook: a payload or id that is wrong is a notice ending in `outcome`.
void as_subagent_hook(Context& context, const std::string& hook, const std::string& outcome,
                      void (*body)(Context&, const HookPayload&)) {
  as_hook(context, hook, [&] {
    try {
      body(context, subagent_payload(context));
    } catch (const Error& e) {
      if (e.exit() != Exit::Usage) throw;
      context.note("pelk " + hook + ": " + std::string(e.what()) + "; " + outcome);
    }
  });
}

void subagent_start(Context& context, const HookPayload& payload) {
  const Store& store = context.store();
  std::optional<Perch> parent = find_parent(context, payload, "hook-subagent-start", "no worker created");
  if (!parent) return;
  WorkerRequest request;
  request.pid = agent_host_pid(context.environment());  // the worker lives while the host that runs the sub-agent does
  request.session_id = payload.session_id.value_or("");
  request.agent_id = payload.agent_id.value_or("");
  NewWorker worker = create_nested_worker(store, *parent, request);
  if (!worker.notice.empty()) context.note("pelk hook-subagent-start: " + worker.notice);
  const std::string& id = worker.perch.id;
  const std::string& parent_id = parent->id;
  context.marker("WORKER:" + id);
  print_hook_context(
      context, "SubagentStart",
      "Your pelk perch is " + id + ", a worker of the perch " + parent_id +
          ". Always name yourself in pelk commands: PELK_SESSION_ID in your shell names your parent's perch, so a "
          "command without your id acts for " +
          parent_id + ". Reach your parent with `echo <text> | pelk send " + parent_id + " " + id +
          "`; answer a message with `echo <text> | pelk reply <sender> " + id + "`. " + how_to_hear(id, false));
}

void subagent_stop(Context& context, const HookPayload& payload) {
  if (!payload.agent_id) {
    context.note("pelk hook-subagent-stop: the payload names no agent_id; nothing retired");
    return;
  }
  const Store& store = context.store();
  std::optional<Perch> parent = find_parent(context, payload, "hook-subagent-stop", "nothing retired");
  if (!parent) return;
  std::vector<Perch> workers = workers_of_agent(store, *parent, *payload.agent_id);
  if (workers.empty()) {
    context.note("pelk hook-subagent-stop: " + parent->id + " has no worker for that agent_id; nothing retired");
    return;
  }
  for (const Perch& worker : workers) {
    store.stop(worker);
    context.marker("STOPPED:" + worker.id);
  }
}

}  // namespace

void add_session_commands(std::vector<Command>& commands) {
  commands.push_back({.name = "session-resume",
                      .summary = "SessionStart hook: export PELK_SESSION_ID through CLAUDE_ENV_FILE, pass a cleared "
                                 "session's perch on, tell the agent how to listen and name the top-level perches "
                                 "(payload optional)",
                      .run = [](Context& context, const Line&) {
                        as_hook(context, "session-resume", [&] { session_resume(context); });
                      }});
  commands.push_back({.name = "cleanup-session",
                      .summary = "SessionEnd hook: retire the perches and workers of the ending session (payload "
                                 "session_id, else PELK_SESSION_ID), messages kept; reason clear keeps them for the "
                                 "host's next session",
                      .run = [](Context& context, const Line&) {
                        as_hook(context, "cleanup-session", [&] { cleanup_session(context); });
                      }});
  commands.push_back({.name = "hook-subagent-start",
                      .summary = "SubagentStart hook: create a nested worker perch of PELK_PARENT_ID (else of the "
                                 "payload session's perch)",
                      .run = [](Context& context, const Line&) {
                        as_subagent_hook(context, "hook-subagent-start", "no worker created", subagent_start);
                      }});
  commands.push_back({.name = "hook-subagent-stop",
                      .summary = "SubagentStop hook: retire the worker perch of the payload's agent_id (ready "
                                 "removed, messages kept)",
                      .run = [](Context& context, const Line&) {
                        as_subagent_hook(context, "hook-subagent-stop", "nothing retired", subagent_stop);
                      }});
}

}  // namespace pelk::cli
