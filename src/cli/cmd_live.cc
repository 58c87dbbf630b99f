// The commands that act for the caller's own perch: reboot, and the Self's side of live mode
// (commune, psyche-download, signoff), which talks to the Self's Psyche at "<self_id>-psyche".
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "caller.h"
#include "error.h"
#include "files.h"
#include "ids.h"
#include "inbox.h"
#include "message.h"
#include "perch.h"
#include "session.h"

namespace pelk::cli {

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";

// What a live command line names: the Self (unset: the caller's own perch) and, for signoff,
// whether the Psyche keeps its context.
struct LiveLine {
  std::optional<std::string> self_id;
  bool keep_context = true;
};

// The parser only collects the words after a live command; their meaning is decided here, so
// that no word ("true", a perch named like a sibling command, one word too many) ever ends in
// the parser's help text. A word that is no valid id is refused like any other bad id.
LiveLine read_words(const std::string& command, std::vector<std::string> words, bool takes_keep_context) {
  const std::string form = "pelk live " + command + (takes_keep_context ? " [true|false]" : "") + " [<self_id>]";
  for (const std::string& word : words) {
    if (!word.empty() && word.front() == '-') {
      throw usage_error("live " + command + ": unknown option '" + word + "'; expected: " + form);
    }
  }
  LiveLine line;
  if (takes_keep_context && !words.empty() && (words.front() == "true" || words.front() == "false")) {
    line.keep_context = words.front() == "true";
    words.erase(words.begin());
  } else if (takes_keep_context && words.size() == 2) {
    throw usage_error("live " + command + ": expected true or false before the self id, got '" + words.front() +
                      "'; expected: " + form);
  }
  if (words.size() > 1) {
    throw usage_error("live " + command + ": unexpected argument '" + words[1] + "'; expected: " + form);
  }
  if (!words.empty()) {
    validate_id(words.front(), "self id");
    line.self_id = words.front();
  }
  return line;
}

std::string self_or_caller(Context& context, const LiveLine& line, std::string_view explicit_form) {
  return line.self_id ? *line.self_id : caller_perch(context, explicit_form).id;
}

// The Self's Psyche, which must have a perch to be talked to.
Perch psyche_perch(Context& context, const std::string& self_id) {
  if (self_id.size() + kPsycheSuffix.size() > kMaxIdLength) {
    throw failure("self id '" + self_id + "' is too long to have a Psyche perch (\"<self_id>" +
                  std::string(kPsycheSuffix) + "\" must fit in " + std::to_string(kMaxIdLength) + " characters)");
  }
  std::string id = self_id + std::string(kPsycheSuffix);
  std::optional<Perch> perch = context.store().find(id);
  if (!perch) {
    context.marker("NO_PERCH:" + id);
    throw failure("the Psyche of '" + self_id + "' is not running: there is no perch '" + id + "'");
  }
  return *perch;
}

// A message from the Self to its Psyche; it wakes a Psyche that polls.
void tell_psyche(const Perch& psyche, const std::string& self_id, std::string_view body) {
  Inbox(psyche.paths).deliver(MessageHeader{self_id, utc_now_rfc3339()}, body, /*deferred=*/false);
}

// A live command: its words (all of them, after a "--" too) are read by read_words.
Command live_command(std::string_view name, std::string_view summary, bool takes_keep_context,
                     void (*act)(Context&, const LiveLine&)) {
  return {.name = name,
          .summary = summary,
          .footer = std::string("Arguments:\n") +
                    (takes_keep_context ? "  true|false   whether the Psyche keeps its context (default: true)\n" : "") +
                    "  <self_id>    the Self (default: your own perch, from PELK_SESSION_ID)",
          .takes_words = true,
          .run = [name, takes_keep_context, act](Context& context, const Line& line) {
            act(context, read_words(std::string(name), line.words(), takes_keep_context));
          }};
}

void commune(Context& context, const LiveLine& line) {
  std::string self = self_or_caller(context, line, "pelk live commune <self_id>");
  Perch psyche = psyche_perch(context, self);
  tell_psyche(psyche, self, "[COMMUNE]\n" + context.read_input());
  context.marker("COMMUNED:" + psyche.id);
}

void signoff(Context& context, const LiveLine& line) {
  std::string self = self_or_caller(context, line, "pelk live signoff [true|false] <self_id>");
  Perch psyche = psyche_perch(context, self);
  std::string keep = line.keep_context ? "true" : "false";
  tell_psyche(psyche, self, "[INIT_SIGNOFF] keep_context=" + keep + "\n");
  context.marker("SIGNOFF_SENT:" + psyche.id);
}

void psyche_download(Context& context, const LiveLine& line) {
  const Store& store = context.store();
  std::string self = self_or_caller(context, line, "pelk live psyche-download <self_id>");
  fs::path file = store.root().agent_dir(self) / "live_context.md";
  std::optional<std::string> saved = read_file(file);
  if (!saved) {
    throw failure("no saved live context for '" + self + "': " + file.string() +
                  " does not exist (the Psyche writes it when it saves its context)");
  }
  context.out(*saved);
}

void reboot(Context& context, const Line& line) {
  const std::optional<std::string> id = line.argument("id");
  if (id) validate_id(*id, "perch id");
  const Store& store = context.store();
  std::string perch_id = id ? *id : caller_perch(context, "pelk reboot <id>").id;
  std::optional<std::string> session = session_of(context.environment());
  if (!store.find(perch_id)) {
    context.marker("NO_PERCH:" + perch_id);
    throw failure("no perch '" + perch_id + "' to take over; create it with: pelk setup " + perch_id);
  }
  if (!line.flag("--takeover")) refuse_other_live_owner(store, perch_id, session);
  // The perch belongs to whoever ran pelk, not to this short-lived process.
  setup_for_session(store, perch_id, ::getppid(), session);
  context.marker("READY:" + perch_id);
}

}  // namespace

void add_live_commands(std::vector<Command>& commands) {
  commands.push_back({.name = "reboot",
                      .summary = "Take a perch over for the calling process, keeping its inbox",
                      .arguments = {{"id", "Perch id (default: your own perch, from PELK_SESSION_ID)"}},
                      .options = {{.name = "--takeover",
                                   .help = "Take the perch over from another live session (else refused)"}},
                      .run = reboot});
  commands.push_back(
      {.name = "live",
       .summary = "The Self's side of live mode: talk to its Psyche (<self_id>-psyche)",
       .subcommands = {live_command("commune", "Send standard input to your Psyche", false, commune),
                       live_command("psyche-download", "Print the context your Psyche saved", false, psyche_download),
                       live_command("signoff", "Ask your Psyche to save its context (unless false) and end", true,
                                    signoff)}});
}

}  // namespace pelk::cli
