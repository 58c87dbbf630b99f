// deliver, send and reply: a message from standard input into a perch's inbox.
#include <unistd.h>

#include <optional>
#include <string>

#include "app.h"
#include "caller.h"
#include "error.h"
#include "files.h"
#include "ids.h"
#include "inbox.h"
#include "perch.h"
#include "poller_lock.h"
#include "workers.h"

namespace pelk::cli {

namespace {

// What a sender should know after a delivery: the spool is the point, so none of it is refused.
void note_delivery(Context& context, const Perch& target, const std::string& from) {
  if (!path_exists(target.paths.ready())) {
    context.note("pelk: perch '" + target.id +
                 "' is stopped; the message waits in its inbox until the perch is set up again");
  } else if (!poller_presence(target.paths).listening &&
             !listener_presence(target.paths, ListenerKind::Watcher).listening) {
    context.note("pelk: nobody listens at '" + target.id + "' now (no pelk watch or poll runs there); the message "
                 "waits in its inbox until it is read");
  }
  if (from == target.id) context.note("pelk: the message went to your own perch '" + from + "'");
  if (!context.store().find(from)) {
    context.note("pelk: the sender '" + from +
                 "' has no perch; the message names it, but an answer has nowhere to go until pelk setup " + from);
  }
}

// Delivers standard input to `target` and confirms with SENT.
void send_input(Context& context, const std::string& target, const std::string& from, bool deferred) {
  Perch perch = existing_perch(context, target, "nothing was sent");
  Inbox(perch.paths).deliver(MessageHeader{from, utc_now_rfc3339()}, context.input(), deferred);
  context.marker("SENT:" + target);
  note_delivery(context, perch, from);
}

// deliver and send differ only in --deferred and in the hint for a sender that cannot be found.
struct SendCommand {
  std::string_view name;
  const char* description;
  bool with_deferred;
};
constexpr SendCommand kDeliver{"deliver", "Deliver standard input as a message to a perch", false};
constexpr SendCommand kSend{"send", "Send standard input as a message to a perch", true};

void send(Context& context, const SendCommand& command, const Line& line) {
  const std::string name(command.name);
  const std::string target = line.argument("target").value();
  std::optional<std::string> from = line.argument("from");
  validate_id(target, "target perch id");
  if (from) validate_id(*from, "sender perch id");
  std::optional<Perch> caller;
  if (!from) {
    std::string forms = "pelk " + name + " " + target + " <from>";
    if (name != "send") forms += " (or pelk send " + target + " <from>)";
    caller = caller_perch(context, forms);
    from = caller->id;
  }
  send_input(context, target, *from, line.flag("--deferred"));
  // A sub-agent shares its session's PELK_SESSION_ID: without a sender of its own it speaks for
  // its lead.
  if (caller && !caller->nested_parent) {
    if (std::vector<Perch> workers = live_workers(context.store(), *caller); !workers.empty()) {
      context.note("pelk: sent as '" + caller->id + "', this session's perch; a sub-agent sends as itself by naming "
                   "its own perch: pelk " + name + " " + target + " " + workers.front().id);
    }
  }
}

Command send_command(const SendCommand& command) {
  Command described{.name = command.name,
                    .summary = command.description,
                    .arguments = {{"target", "Perch that receives the message", true},
                                  {"from", "Sender's perch id (default: your own perch)"}},
                    .footer = "The message body is read from standard input, byte for byte.",
                    .run = [&command](Context& context, const Line& line) { send(context, command, line); }};
  if (command.with_deferred) {
    described.options = {{.name = "--deferred", .help = "Leave the message without waking an idle poller"}};
  }
  return described;
}

void reply(Context& context, const Line& line) {
  const std::string target = line.argument("target").value();
  const std::optional<std::string> my_id = line.argument("my_id");
  validate_id(target, "target perch id");
  if (my_id) validate_id(*my_id, "perch id");
  const Store& store = context.store();
  std::optional<Perch> me;
  if (!my_id) {
    me = caller_perch(context, "pelk reply " + target + " <my_id>");
  } else {
    me = store.find(*my_id);
    if (!me) context.note("pelk: no perch '" + *my_id + "'");
  }
  if (!me || !Inbox(me->paths).has_message_from(target)) {
    context.marker("NO_MESSAGES:" + target);
    throw failure("no message from '" + target + "' to reply to");
  }
  Perch to = existing_perch(context, target, "the reply was not sent");
  Inbox(to.paths).deliver(MessageHeader{me->id, utc_now_rfc3339()}, context.input(), false);
  context.marker("REPLIED:" + target);
  note_delivery(context, to, me->id);
}

}  // namespace

std::optional<int> run_send_directly(Context& context, int argc, char** argv) {
  // Only the plain forms, with ids that are valid: everything else (help, a missing sender, a
  // bad id, an option anywhere else) goes through the command line parser and its messages.
  if (argc < 4 || argc > 5) return std::nullopt;
  const std::string_view name = argv[1];
  const SendCommand* command = name == kSend.name ? &kSend : name == kDeliver.name ? &kDeliver : nullptr;
  if (!command) return std::nullopt;
  const bool deferred = argc == 5;
  if (deferred && !(command->with_deferred && std::string_view(argv[4]) == "--deferred")) return std::nullopt;
  const std::string target = argv[2], from = argv[3];
  if (!is_valid_id(target) || !is_valid_id(from)) return std::nullopt;
  // The same steps as the command's callback, and the same reporting as run().
  try {
    send_input(context, target, from, deferred);
    return 0;
  } catch (const std::exception& e) {
    return context.failed(e);
  }
}

void add_send_commands(std::vector<Command>& commands) {
  commands.push_back(send_command(kDeliver));
  commands.push_back(send_command(kSend));
  commands.push_back({.name = "reply",
                      .summary = "Answer a perch that has sent you a message",
                      .arguments = {{"target", "Perch to answer", true},
                                    {"my_id", "Your own perch id (default: your own perch)"}},
                      .footer = "The reply body is read from standard input. Only a perch you received a message "
                                "from can be answered.",
                      .run = reply});
}

}  // namespace pelk::cli
