#include "bridge/receiver.h"

#include <cstdlib>

#include "bridge/jetstream.h"
#include "bridge/paths.h"

namespace pelk::bridge {

namespace {

// The message's headers and data as wire.h reads them.
WireMessage wire_of(natsMsg* message) {
  WireMessage wire;
  wire.subject = natsMsg_GetSubject(message);
  if (const char* data = natsMsg_GetData(message))
    wire.data.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(message)));
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) != NATS_OK) return wire;
  for (int i = 0; i < count; ++i) {
    const char** values = nullptr;
    int value_count = 0;
    std::vector<std::string>& into = wire.headers[keys[i]];
    if (natsMsgHeader_Values(message, keys[i], &values, &value_count) == NATS_OK) {
      for (int j = 0; j < value_count; ++j) into.emplace_back(values[j]);
      std::free(static_cast<void*>(values));
    }
  }
  std::free(static_cast<void*>(keys));
  return wire;
}

constexpr std::chrono::milliseconds kBehindEarlier{100};

// One message per pull. libnats 3.4's Fetch takes what already waits in the subscription (late
// deliveries of earlier pulls, many after a reconnect), asks the server for the rest of the
// batch, and then waits until its count equals that rest: with more than half the batch already
// taken it never does, and it writes the messages that keep coming past the end of its array of
// `batch` pointers (heap corruption, seen after reconnects). With a batch of one the count cannot
// pass it.
constexpr int kBatch = 1;

}  // namespace

Receiver::Receiver(const Store& store, const Settings& settings, RunState& state)
    : writer_(store, bridge_paths(store.root())), settings_(settings), state_(state) {}

void Receiver::report_waiting() {
  std::vector<WaitingPerch> list;
  for (const auto& [perch, waiting] : waiting_) list.push_back({perch, waiting.sequences.size(), waiting.since});
  state_.update([&list](BridgeStatus& status) { status.waiting = std::move(list); });
}

bool Receiver::earlier_waits(const std::string& perch, std::uint64_t sequence) {
  auto it = waiting_.find(perch);
  if (it == waiting_.end()) return false;
  // A message the stream dropped (its age limit) never comes again and must not hold the rest.
  const auto too_old = Clock::now() - std::chrono::seconds(settings_.max_age_seconds);
  std::erase_if(it->second.sequences, [&](const auto& entry) { return entry.second < too_old; });
  if (it->second.sequences.empty()) {
    waiting_.erase(it);
    report_waiting();
    return false;
  }
  return it->second.sequences.begin()->first < sequence;
}

void Receiver::wait_for_perch(natsMsg* message, const std::string& perch, std::uint64_t sequence,
                              std::uint64_t delivered) {
  auto [it, added] = waiting_.try_emplace(perch);
  if (added) {
    it->second.since = utc_now_rfc3339();
    state_.log("messages for perch '" + perch +
               "' wait in the stream: there is no such perch on this machine (pelk setup " + perch + ")");
  }
  it->second.sequences.try_emplace(sequence, Clock::now());
  report_waiting();
  const auto pause = backoff(delivered > 0 ? static_cast<unsigned>(delivered - 1) : 0, std::chrono::milliseconds(250),
                             std::chrono::seconds(settings_.retry_max_seconds));
  natsMsg_NakWithDelay(message, pause.count(), nullptr);
}

void Receiver::delivered_to(const std::string& perch, std::uint64_t sequence) {
  auto it = waiting_.find(perch);
  if (it == waiting_.end()) return;
  it->second.sequences.erase(sequence);
  if (it->second.sequences.empty()) {
    waiting_.erase(it);
    state_.log("perch '" + perch + "' is here: its waiting messages are delivered");
  }
  report_waiting();
}

Receiver::Handout Receiver::handout_of(natsMsg* message) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, message) != NATS_OK) return {};
  const Handout handout{true, meta->Sequence.Stream, meta->Sequence.Consumer, meta->NumDelivered};
  jsMsgMetaData_Destroy(meta);
  return handout;
}

bool Receiver::in_sequence(const Handout& handout) {
  if (!handout.known) return true;  // nothing to judge its order by
  const std::uint64_t delivery = handout.consumer_sequence;
  if (next_delivery_ != 0 && delivery > next_delivery_) {
    state_.log("deliveries " + std::to_string(next_delivery_) + " to " + std::to_string(delivery - 1) +
               " of the consumer never arrived (the connection broke on the way); the consumer is made again so that "
               "the messages come again in order");
    return false;
  }
  next_delivery_ = delivery + 1;
  return true;
}

void Receiver::handle(natsMsg* message, const Handout& handout) {
  const std::uint64_t sequence = handout.stream_sequence, delivered = handout.delivered;
  const WireMessage wire = wire_of(message);
  auto read = read_message(wire, settings_.machine, settings_.max_message_bytes);
  if (const Refusal* refusal = std::get_if<Refusal>(&read)) {
    state_.log("refused a message on " + redact(wire.subject) + ": " + refusal->why + "; nothing was written");
    state_.update([&](BridgeStatus& status) {
      ++status.refused;
      status.last_refusal = refusal->why;
    });
    natsMsg_Term(message, nullptr);
    return;
  }
  const InboundMessage& inbound = std::get<InboundMessage>(read);
  if (earlier_waits(inbound.to, sequence)) {
    if (writer_.has_perch(inbound.to)) {
      natsMsg_NakWithDelay(message, kBehindEarlier.count(), nullptr);
    } else {
      wait_for_perch(message, inbound.to, sequence, delivered);
    }
    return;
  }
  Delivery delivery;
  try {
    delivery = writer_.deliver(inbound);
  } catch (const Error& e) {
    // The store cannot take it now (a full disk, say): it comes again.
    const std::string why =
        std::string("cannot write message ") + inbound.id + " for '" + inbound.to + "': " + e.what();
    state_.log(why);
    state_.update([&](BridgeStatus& status) { status.last_error = why; });
    natsMsg_NakWithDelay(message, std::chrono::milliseconds(std::chrono::seconds(settings_.retry_max_seconds)).count(),
                         nullptr);
    return;
  }
  if (delivery == Delivery::NoPerch) {
    wait_for_perch(message, inbound.to, sequence, delivered);
    return;
  }
  natsMsg_Ack(message, nullptr);
  delivered_to(inbound.to, sequence);
  state_.update(
      [delivery](BridgeStatus& status) { ++(delivery == Delivery::Delivered ? status.delivered : status.duplicates); });
}

void Receiver::run(Connection& connection) {
  NatsPtr<natsSubscription> subscription;
  unsigned failures = 0;
  std::string last_why;
  while (!state_.stopping()) {
    std::string why;
    try {
      if (!subscription) {
        if (remake_until_ && !delete_consumer(connection, settings_) && Clock::now() < *remake_until_) {
          throw NatsError(NATS_TIMEOUT, static_cast<jsErrCode>(0), "cannot delete the consumer to make it again");
        }
        subscription = subscribe_machine(connection, settings_);
        remake_until_.reset();
        next_delivery_ = 0;
      }
      natsMsgList list{};
      jsErrCode code = static_cast<jsErrCode>(0);
      natsStatus status = natsSubscription_Fetch(&list, subscription.get(), kBatch, 1000, &code);
      if (status == NATS_OK) {
        bool gap = false;
        for (int i = 0; i < list.Count && !gap; ++i) {
          const Handout handout = handout_of(list.Msgs[i]);
          gap = !in_sequence(handout);
          if (!gap) handle(list.Msgs[i], handout);
        }
        natsMsgList_Destroy(&list);
        if (gap) {
          // What was left of the batch comes again, after the lost deliveries.
          connection.retire(std::move(subscription));
          remake_until_ = Clock::now() + kAckWait;
          continue;
        }
        failures = 0;
        last_why.clear();
        continue;
      }
      natsMsgList_Destroy(&list);
      if (status == NATS_TIMEOUT) {
        failures = 0;
        continue;
      }
      check(status, "cannot pull messages", code);
    } catch (const NatsError& e) {
      why = e.what();
      // A consumer that was deleted, or a subscription that the reconnect lost, is made again.
      if (e.code() == JSConsumerNotFoundErr || e.status() == NATS_INVALID_SUBSCRIPTION ||
          e.status() == NATS_NOT_FOUND) {
        connection.retire(std::move(subscription));
      }
    }
    if (why != last_why) state_.log(why + "; trying again");
    last_why = why;
    state_.update([&](BridgeStatus& status) { status.last_error = why; });
    state_.pause(
        backoff(failures++, std::chrono::milliseconds(100), std::chrono::seconds(settings_.retry_max_seconds)));
  }
  connection.retire(std::move(subscription));
}

}  // namespace pelk::bridge
