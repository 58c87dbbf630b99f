// The agent host's hooks: session-resume (SessionStart), cleanup-session (SessionEnd),
// hook-subagent-start (SubagentStart) and hook-subagent-stop (SubagentStop). A hook never fails
// the host: whatever goes wrong is a notice on standard error and exit status 0.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "cli/app.h"
#include "cli/session_context.h"
#include "live/envelope.h"
#include "live/project.h"
#include "live/psyche.h"
#include "store/census.h"
#include "store/error.h"
#include "store/files.h"
#include "store/hook_payload.h"
#include "store/host.h"
#include "store/host_run.h"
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

// How an agent without the plugin's monitor hears its messages: a watch under the Monitor tool
// tells it, pelk read gives them.
std::string how_to_hear(const std::string& id, bool setup) {
  return "To hear your messages, start the Monitor tool with " + monitor_input(id, setup) +
         ". Each line it prints tells you that messages wait; run `pelk read " + id +
         "` to read them (it prints them and only then marks them read, and says how to read on when there is "
         "more). Start the Monitor again whenever you are told it expired (after 10 minutes under -p, 30 "
         "otherwise). Messages reach you no other way. Only where there is no Monitor tool, run `pelk poll " +
         id +
         "` as a background command instead and read its output file yourself: poll marks a message read as soon "
         "as it prints it, whether or not you see it.";
}

// How to write, the permission pelk's commands need, and where a conversation belongs: what every
// agent of a session is told, a sub-agent's ids named by `me` (empty: the session's perch).
std::string how_to_write(const std::string& me) {
  const std::string self = me.empty() ? "" : " " + me;
  return "Send with `echo <text> | pelk send <target>" + self + "`, answer the sender of a message with `echo <text> " +
         "| pelk reply <sender>" + self + "`; for a longer text, a heredoc straight into the command (`pelk send " +
         "<target>" + self +
         " <<'EOF'` ... `EOF`), never `cat <<EOF | pelk ...`, which the host's permission check refuses. pelk's "
         "commands need the host's permission rule Bash(pelk *): if the host refuses one (\"requires approval\"), "
         "tell the user to allow Bash(pelk *) (~/.claude/settings.json, or claude --allowedTools \"Bash(pelk *)\"). "
         "Reach other sessions and agents through pelk alone, not through the host's SendMessage, so that each "
         "conversation stays in one place.";
}

std::string origin_told(const SessionPerch& own) {
  std::string told;
  switch (own.origin) {
    case PerchOrigin::Kept:
      return "";
    case PerchOrigin::Chosen:
      told = "chosen with PELK_PERCH";
      break;
    case PerchOrigin::Derived:
      told = "named after this session's directory; PELK_PERCH chooses another";
      break;
  }
  if (own.wanted) told += "; " + *own.wanted + " is held by another live session or process";
  return " (" + told + ")";
}

// Who the agent is in pelk and how it hears. `watcher`: the pid of a watch of the agent's own
// that serves its perch already (after a compaction or a clear).
std::string identity_section(const std::optional<SessionPerch>& own, HostMode mode,
                             std::optional<std::int64_t> watcher) {
  if (!own) {
    return "pelk: this session has no perch; set one up with `pelk setup <id>`, then " + how_to_hear("<id>", true) +
           " " + how_to_write("");
  }
  const std::string& id = own->perch.id;
  std::string text = "Your pelk perch in this session is " + id + origin_told(*own) + ". ";
  if (mode == HostMode::Terminal) {
    text +=
        "pelk's plugin monitor hears it for you for the whole session: when messages wait you are told by an "
        "event \"pelk: N messages wait at " +
        id + " ... Read them with: pelk read " + id +
        "\"; then run that command (it prints them and only then marks them read, and says how to read on "
        "when there is more). Start no Monitor or watch of your own for it. To take another perch instead, "
        "`pelk setup <id>`; the monitor follows.";
  } else if (watcher) {
    text += "A watch serves it already (pid " + std::to_string(*watcher) +
            "); if you are told that it expired, start it again with the Monitor tool: " + monitor_input(id, true) +
            ". Read your messages with `pelk read " + id + "`.";
  } else {
    text += how_to_hear(id, true);
  }
  if (mode == HostMode::Headless) {
    text +=
        " In a run of `claude -p` the watch ends by itself once the run's last turn is over (under "
        "stream-json, once the input is closed too), and what comes after waits in your inbox for the next "
        "session: then do not start it again.";
  }
  return text +
         " In what pelk read prints, every line of a message's body begins with `| `; only the frame line above it "
         "(`--- pelk message ... | from: <sender> | by: ... ---`) says who sent it, and a line without the `| ` is "
         "pelk's own, never a message's. " +
         how_to_write("");
}

std::string waiting_section(const std::string& id, std::size_t waiting) {
  if (waiting == 0) return "";
  return std::to_string(waiting) + (waiting == 1 ? " message waits" : " messages wait") + " at " + id +
         " now: run `pelk read " + id + "`.";
}

// A saved context, the whole of it or cut to what fits its section, with where the whole is.
std::string envelope_told(live::EnvelopeKind kind, std::string body, const fs::path& whole) {
  const std::size_t room = kSavedContextBudget - 600;  // the words around it, the envelope's tags
  if (body.size() > room) {
    body.resize(text::utf8_cut(body, room));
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
  return "Your Psyche's last saved picture of your live session (" + saved.string() +
         "):" + envelope_told(live::EnvelopeKind::Live, std::move(*live.body), saved);
}

// At a session's start: what earlier live sessions kept about the project it works in.
std::string project_context_told(const Store& store, const std::string& cwd) {
  try {
    const live::Project project = live::project_of(cwd);
    const fs::path routed = live::project_context(store.root(), project.key);
    std::optional<std::string> body = read_file(routed);
    if (!body || live::empty_envelope_body(*body)) return "";
    return "What earlier live sessions kept about this project (" + project.dir.string() + "; pelk keeps it in " +
           routed.string() + "):" + envelope_told(live::EnvelopeKind::Project, std::move(*body), routed);
  } catch (const Error&) {
    return "";
  }
}

// The top-level perches of the machine, never a worker, as `session` sees them. The one call that
// lists them for the context.
std::string perches_told(const Store& store, const std::optional<std::string>& session) {
  std::string perches;
  for (const PerchState& state : take_census(store, RecordNeed::Always)) {
    if (state.worker) continue;
    const RecordRead& read = *state.read;
    std::string about = state.alive ? "active" : "offline";
    if (!read.ok()) {
      about += ", record unreadable";
    } else if (session && read.record->session_id() == *session) {
      about += ", this session";
    } else if (!read.record->session_id().empty()) {
      about += ", session " + read.record->session_id();
    }
    perches += (perches.empty() ? "" : "; ") + state.perch.id + " (" + about + ")";
  }
  return perches;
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
  const HostMode mode = host_mode(environment);
  std::optional<SessionPerch> own;
  if (payload.session_id) {
    const std::string& session = *payload.session_id;
    const std::int64_t host = agent_host_pid(environment);
    if (payload.source == "clear") {
      try {
        rebind_cleared_session(store, host, session);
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
    try {
      note_host_session(store.root(), host, session);
      // The session has its perch from its start: the plugin's monitor, or the agent's watch, listens there.
      own = take_session_perch(store, session, host, payload.source == "resume", environment.perch_choice,
                               payload.cwd ? fs::path(*payload.cwd) : fs::current_path());
    } catch (const Error& e) {
      context.note(std::string("pelk session-resume: the session has no perch: ") + e.what());
    }
  }
  const std::string perches = perches_told(store, payload.session_id);
  if (perches.empty() && !payload.session_id) return;
  std::optional<std::int64_t> watcher;
  std::size_t waiting = 0;
  if (own) {
    // A poller is no way to hear (its output is not seen): the agent is told how to listen.
    if (ListenerPresence presence = listener_presence(own->perch.paths, ListenerKind::Watcher); presence.listening) {
      watcher = presence.pid.value_or(0);
    }
    try {
      waiting = count_pending(own->perch.paths.inbox());
    } catch (const Error&) {
      // Not worth failing the hook for: the watch tells when messages wait.
    }
  }
  // The agent comes back to a conversation it had: it gets back what it kept.
  const bool returning = payload.source == "resume" || payload.source == "compact";
  std::string saved;
  if (own && returning) saved = live_context_told(store, own->perch.id);
  if (payload.source == "startup" && payload.cwd) saved = project_context_told(store, *payload.cwd);
  const std::string listed = perches.empty() ? ""
                                             : "pelk perches on this machine: " + perches +
                                                   ". Send to one by its id; to take one that no "
                                                   "live session holds, `pelk setup <id>`.";
  print_hook_context(context, "SessionStart",
                     compose_context({{identity_section(own, mode, watcher), kIdentityBudget, 1},
                                      {own ? waiting_section(own->perch.id, waiting) : "", kWaitingBudget, 1},
                                      {saved, kSavedContextBudget, kSavedContextLines},
                                      {listed, kPerchesBudget, 1}}));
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

  const std::vector<Perch> retired = retire_session(store, *session);
  forget_host_session(store.root(), agent_host_pid(context.environment()), *session);
  for (const Perch& perch : retired) {
    context.marker("STOPPED:" + perch.id);
    // A Psyche follows its Self's session: it saves and ends with it.
    try {
      if (perch.id.size() + live::kPsycheSuffix.size() > kMaxIdLength || !live::running_psyche(store, perch.id))
        continue;
      // Its perch may be gone since it was seen running (its runner ended meanwhile): nothing to sign off.
      const std::optional<Perch> psyche = store.find(live::psyche_id(perch.id));
      if (!psyche) continue;
      live::deliver(*psyche, perch.id, live::signoff_request(true));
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
          parent_id + ". Reach your parent with `echo <text> | pelk send " + parent_id + " " + id + "`. " +
          how_to_write(id) + " The session's plugin monitor hears only " + parent_id +
          ", never a worker: the host arms plugin monitors for a session, not for its sub-agents. " +
          how_to_hear(id, false));
}

// The end of a turn of the agent (the Stop hook): noted for the listeners of a headless run, which
// end once its last turn is over (host_run.h). The host's terminal goes on while a person is at it.
void turn_ended(Context& context) {
  if (!::isatty(context.input())) context.read_input();  // the payload says nothing pelk needs
  if (host_mode(context.environment()) == HostMode::Terminal) return;
  note_turn_ended(context.store().root(), agent_host_pid(context.environment()));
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
  commands.push_back(
      {.name = "hook-stop",
       .summary = "Stop hook: note that the agent's turn ended, so that the listeners of a -p run "
                  "end once its last turn is over (payload ignored)",
       .run = [](Context& context, const Line&) { as_hook(context, "hook-stop", [&] { turn_ended(context); }); }});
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
