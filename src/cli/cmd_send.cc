// deliver, send and reply: a message from standard input into a perch's inbox, or for a perch
// on another machine (<perch>@<machine>) into the outbox, which the bridge empties.
#include <unistd.h>

#include <optional>
#include <string>

#include "bridge/remote.h"
#include "cli/app.h"
#include "cli/caller.h"
#include "store/address.h"
#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "store/inbox.h"
#include "store/listener_lock.h"
#include "store/outbox.h"
#include "store/perch.h"
#include "store/sender.h"
#include "store/session.h"
#include "store/workers.h"

namespace pelk::cli {

namespace {

// What a sender should know after a delivery: the spool is the point, so none of it is refused.
// `target` is the perch as the sender named it; `ready` and `listening` are what is known of it.
void note_delivery(Context& context, const std::string& target, bool ready, bool listening, const Sender& from) {
  if (!ready) {
    context.note("pelk: perch '" + target +
                 "' is stopped; the message waits in its inbox until the perch is set up again");
  } else if (!listening) {
    context.note("pelk: nobody listens at '" + target +
                 "' now (no pelk watch or poll runs there); the message "
                 "waits in its inbox until it is read");
  }
  const std::string sender = from.address.text();
  if (sender == target) context.note("pelk: the message went to your own perch '" + sender + "'");
  if (!from.perch) {
    context.note("pelk: the sender '" + sender +
                 "' has no perch; the message names it, but an answer has nowhere to go until pelk setup " + sender);
  }
}

void note_delivery(Context& context, const Perch& target, const Sender& from) {
  note_delivery(context, target.id, context.store().is_ready(target), listeners_at(target.paths).listening(), from);
}

// Spools standard input for the perch `to` on another machine and confirms with `marker` (SENT:
// or REPLIED:). The bridge sends it when it can; a perch that presence says its machine lacks is
// refused with NO_PERCH:<perch>@<machine> and `consequence`.
void send_remote(Context& context, const Address& to, const Sender& from, bool deferred, std::string_view marker,
                 const std::string& consequence) {
  const std::string address = to.text();
  const Store& store = context.store();
  const bridge::Lookup lookup = bridge::look_up(store, to);
  if (lookup.reach == bridge::Reach::PerchMissing) {
    context.marker("NO_PERCH:" + address);
    throw failure("machine '" + *to.machine + "' has no perch '" + to.perch +
                  "' (pelk list --remote shows its perches); " + consequence);
  }
  spool_outbound(store.root(), from.address.perch, address, context.input(), deferred);
  context.marker(std::string(marker) + address);
  if (!lookup.read.running) {
    context.note("pelk: no bridge runs here; the message waits in the outbox until pelk bridge sends it");
  } else if (lookup.reach == bridge::Reach::Unknown) {
    context.note("pelk: the bridge is not connected now; the message waits in the outbox until it is");
  } else if (lookup.reach == bridge::Reach::MachineAbsent) {
    context.note("pelk: no bridge of machine '" + *to.machine +
                 "' is present now; the message waits on the server "
                 "until that machine's bridge comes");
  }
  // What presence does not tell is not warned of.
  note_delivery(context, address, !lookup.perch || lookup.perch->active(), !lookup.perch || lookup.perch->listening(),
                from);
}

// Delivers standard input from `from` to the perch `to` and confirms with `marker` (SENT: or
// REPLIED:); a perch that does not exist is refused with NO_PERCH and `consequence`.
void deliver_input(Context& context, const Address& to, const Sender& from, bool deferred, std::string_view marker,
                   const std::string& consequence) {
  if (to.remote()) return send_remote(context, to, from, deferred, marker, consequence);
  Perch perch = existing_perch(context, to.perch, consequence);
  Inbox(perch.paths).deliver(MessageHeader{from.address.text(), utc_now_rfc3339(), from.by}, context.input(), deferred);
  context.marker(std::string(marker) + to.perch);
  note_delivery(context, perch, from);
}

// Delivers standard input to `to` and confirms with SENT.
void send_input(Context& context, const Address& to, const Sender& from, bool deferred) {
  deliver_input(context, to, from, deferred, "SENT:", "nothing was sent");
}

// The sender a command may write as (see check_sender): `from` as named, or the caller's own perch.
Sender checked_sender(Context& context, const Address& from, bool resolved) {
  return check_sender(context.store(), from, session_of(context.environment()), resolved);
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
  const Address to = validate_address(target, "target");
  const std::optional<std::string> given_from = line.argument("from");
  std::optional<Address> from;
  if (given_from) from = validate_address(*given_from, "sender");
  std::optional<Perch> caller;
  if (!from) {
    std::string forms = "pelk " + name + " " + target + " <from>";
    if (name != "send") forms += " (or pelk send " + target + " <from>)";
    caller = caller_perch(context, forms);
    from = Address{caller->id, std::nullopt};
  }
  send_input(context, to, checked_sender(context, *from, caller.has_value()), line.flag("--deferred"));
  // A sub-agent shares its session's PELK_SESSION_ID: without a sender of its own it speaks for
  // its lead.
  if (caller && !caller->nested_parent) {
    if (std::vector<Perch> workers = live_workers(context.store(), *caller); !workers.empty()) {
      context.note("pelk: sent as '" + caller->id +
                   "', this session's perch; a sub-agent sends as itself by naming "
                   "its own perch: pelk " +
                   name + " " + target + " " + workers.front().id);
    }
  }
}

Command send_command(const SendCommand& command) {
  Command described{
      .name = command.name,
      .summary = command.description,
      .arguments = {{"target", "Perch that receives the message (<perch>@<machine> on another machine)", true},
                    {"from", "Sender's perch id (default: your own perch)"}},
      .footer =
          "The message body is read from standard input, byte for byte. A message for another machine\n"
          "waits in the outbox until the bridge (pelk bridge) sends it.",
      .run = [&command](Context& context, const Line& line) { send(context, command, line); }};
  if (command.with_deferred) {
    described.options = {{.name = "--deferred", .help = "Leave the message without waking an idle poller"}};
  }
  return described;
}

void reply(Context& context, const Line& line) {
  const std::string target = line.argument("target").value();
  const std::optional<std::string> my_id = line.argument("my_id");
  const Address to = validate_address(target, "target");
  if (my_id) validate_id(*my_id, "perch id");
  const Store& store = context.store();
  std::optional<Perch> me;
  if (!my_id) {
    me = caller_perch(context, "pelk reply " + target + " <my_id>");
  } else {
    me = store.find(*my_id);
    if (!me) context.note("pelk: no perch '" + *my_id + "'");
  }
  // Checked before anything is looked up for the target: a reply speaks for `me`.
  const Sender sender = checked_sender(context, Address{me ? me->id : *my_id, std::nullopt}, !my_id);
  if (!me || !Inbox(me->paths).has_message_from(target)) {
    context.marker("NO_MESSAGES:" + target);
    throw failure("no message from '" + target + "' to reply to");
  }
  deliver_input(context, to, sender, false, "REPLIED:", "the reply was not sent");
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
  const std::optional<Address> to = parse_address(argv[2]), from = parse_address(argv[3]);
  if (!to || !from) return std::nullopt;
  // The same steps as the command's callback, and the same reporting as run().
  try {
    send_input(context, *to, checked_sender(context, *from, false), deferred);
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
                      .arguments = {{"target", "Perch to answer (<perch>@<machine> on another machine)", true},
                                    {"my_id", "Your own perch id (default: your own perch)"}},
                      .footer = "The reply body is read from standard input. Only a perch you received a message "
                                "from can be answered.",
                      .run = reply});
}

}  // namespace pelk::cli
