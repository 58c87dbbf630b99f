/*
 * Sends the outbox's messages to the stream one at a time, in the order the outbox lists them. run
 * loops over the queue and acts on what publish returns: a published message is removed, one that
 * cannot be sent is set aside, and one to retry stops the pass so that nothing overtakes it. The
 * status and log follow each result. run returns when the run state says to stop.
 */
#include "bridge/publisher.h"

#include <poll.h>

#include <cstdlib>

#include "bridge/jetstream.h"
#include "bridge/names.h"
#include "bridge/wire.h"
#include "store/watch.h"

namespace pelk::bridge {

Publisher::Publisher(const StateRoot& root, const Settings& settings, RunState& state)
    : outbox_(root), settings_(settings), state_(state) {}

// Goes by last_target_, which publish sets, so it must be called before the next publish. It warns
// once per absent machine; seeing the machine present clears that, so a later absence is logged
// again.
void Publisher::note_absent_target(const std::string& name) {
  const std::optional<std::string> machine = last_target_;
  if (!machine) return;
  const BridgeStatus status = state_.snapshot();
  for (const RemoteMachine& present : status.machines) {
    if (present.machine == *machine) {
      warned_.erase(*machine);
      return;
    }
  }
  if (warned_.insert(*machine).second) {
    state_.log("published " + name + " for machine '" + *machine +
               "', which has no bridge present now: it waits in the " +
               "stream until that machine's bridge takes it (at most max_age_seconds)");
  }
}

Publisher::Outcome Publisher::publish(const Connection& connection, const std::string& name, std::string& why) {
  OutboundMessage outbound;
  try {
    outbound = outbox_.read(name);
  } catch (const Error& e) {
    why = e.what();
    return Outcome::SetAside;
  }
  if (outbound.body.size() > static_cast<std::uint64_t>(settings_.max_message_bytes)) {
    why = "its body of " + std::to_string(outbound.body.size()) + " bytes is larger than max_message_bytes (" +
          std::to_string(settings_.max_message_bytes) + ")";
    return Outcome::SetAside;
  }
  const WireMessage wire = write_message(outbound, settings_.machine);
  last_target_ = outbound.header.to.machine;

  natsMsg* raw = nullptr;
  check(natsMsg_Create(&raw, wire.subject.c_str(), nullptr, wire.data.data(), static_cast<int>(wire.data.size())),
        "natsMsg_Create");
  NatsPtr<natsMsg> message(raw);
  for (const auto& [key, values] : wire.headers) {
    check(natsMsgHeader_Set(raw, key.c_str(), values.front().c_str()), "natsMsgHeader_Set");
  }
  jsPubOptions options;
  check(jsPubOptions_Init(&options), "jsPubOptions_Init");
  const std::string stream(kStream);
  // Makes the publish fail if another stream answers for the subject. options holds only the
  // pointer, so stream must live until js_PublishMsg returns.
  options.ExpectStream = stream.c_str();
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_PublishMsg(&ack, connection.js(), raw, &options, &code);
  NatsPtr<jsPubAck> owned(ack);
  if (status == NATS_OK) return Outcome::Published;
  // status is not NATS_OK here, so check throws; it is called for the text it composes, which
  // becomes why.
  try {
    check(status, "cannot publish " + name, code);
  } catch (const NatsError& e) {
    why = e.what();
  }
  if (status == NATS_MAX_PAYLOAD || code == JSStreamMessageExceedsMaximumErr) {
    why += "; it is larger than the server takes (its max_payload)";
    return Outcome::SetAside;
  }
  // No one answered on the subject, or the stream is missing: it is set up here, and the message
  // goes out on the next try.
  if (status == NATS_NO_RESPONDERS || code == JSStreamNotFoundErr) {
    try {
      ensure_stream(connection, settings_);
    } catch (const NatsError& e) {
      why += "; " + std::string(e.what());
    }
  }
  // The server may have stored the message and only its answer was lost, so a retry can deliver
  // the same message twice.
  return Outcome::Retry;
}

void Publisher::run(const Connection& connection) {
  outbox_.make_queue();
  Watch watch;
  watch.add(outbox_.queue(), IN_MOVED_TO | IN_CLOSE_WRITE);
  unsigned failures = 0;
  std::string last_why;
  while (!state_.stopping()) {
    // Drained before the queue is listed: a message that arrives during the pass leaves its event
    // pending and poll returns at once. Drained afterwards, that event would be lost and the
    // message would wait for the timeout.
    watch.drain();
    // An outbox that became a link ends the bridge (exit 1, the reason logged): nothing is sent
    // from, or removed through, a link.
    outbox_.make_queue();
    bool stalled = false;
    for (const std::string& name : outbox_.queued()) {
      if (state_.stopping()) return;
      std::string why;
      Outcome outcome = publish(connection, name, why);
      if (outcome == Outcome::Published) {
        // Removed only after the server's acknowledgement. A bridge that ends between the two
        // sends the message again when it next runs.
        outbox_.remove(name);
        note_absent_target(name);
        failures = 0;
        state_.update([](BridgeStatus& status) { ++status.published; });
        continue;
      }
      if (outcome == Outcome::SetAside) {
        outbox_.set_aside(name);
        state_.log("set aside " + (outbox_.failed() / name).string() + ": " + why);
        state_.update([&](BridgeStatus& status) { status.last_error = "set aside " + name + ": " + why; });
        // Goes on with the next message, since a retry would not help this one and it must not
        // block those behind it.
        continue;
      }
      // Tried again before any later message, so that the order holds.
      if (why != last_why) state_.log(why + "; the message waits in the outbox and is tried again");
      // Remembered so that a repeated reason is logged once; a pass without a stall clears it.
      last_why = why;
      state_.update([&](BridgeStatus& status) { status.last_error = why; });
      stalled = true;
      break;
    }
    if (stalled) {
      // backoff gets the number of failures before this one, so 0 at first; a published message
      // starts the count again.
      state_.pause(
          backoff(failures++, std::chrono::milliseconds(100), std::chrono::seconds(settings_.retry_max_seconds)));
      // Skips the poll below: the waiting file is already in the queue, so no new event would
      // announce it.
      continue;
    }
    last_why.clear();
    // Until a message arrives; now and then anyway, in case an event was missed.
    pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {state_.stop_fd(), POLLIN, 0}};
    ::poll(fds, 2, 1000);
  }
}

}  // namespace pelk::bridge
