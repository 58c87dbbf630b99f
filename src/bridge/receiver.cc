#include "bridge/receiver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "bridge/jetstream.h"
#include "bridge/paths.h"

namespace pelk::bridge {

namespace {

using std::chrono::milliseconds;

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

// Messages asked for at once, and how long the server keeps a pull open when fewer wait.
constexpr int kBatch = 256;
constexpr milliseconds kPullExpires{1000};
// How long an idle receiver waits for a message before it looks at its perches again.
constexpr milliseconds kIdleWait{250};
// Held messages synced at once at most, and how long more are waited for before the sync.
constexpr std::size_t kHoldAtOnce = 4096;
constexpr std::size_t kHoldBytesAtOnce = 32 << 20;
constexpr milliseconds kHoldLinger{20};
// The pause of a message that waits behind an earlier one of its perch.
constexpr milliseconds kBehindEarlier{100};

// The answers to a message, on its reply subject ($JS.ACK...). Lost with a broken connection,
// after which the message comes again and is recognised by its id.
void answer(Connection& connection, natsMsg* message, const std::string& verb) {
  if (const char* reply = natsMsg_GetReply(message))
    natsConnection_PublishString(connection.get(), reply, verb.c_str());
}
void ack(Connection& connection, natsMsg* message) { answer(connection, message, "+ACK"); }
void term(Connection& connection, natsMsg* message) { answer(connection, message, "+TERM"); }
void nak(Connection& connection, natsMsg* message, milliseconds delay) {
  answer(connection, message, "-NAK {\"delay\":" + std::to_string(delay.count() * 1000000) + "}");
}

// The status of a message that the server sends in place of messages ("408" when a pull expired),
// or "" for a message.
std::string status_of(natsMsg* message) {
  const char* status = nullptr;
  if (natsMsgHeader_Get(message, "Status", &status) != NATS_OK || !status) return "";
  return status;
}

std::string messages(std::size_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

}  // namespace

Receiver::Receiver(const Store& store, const Settings& settings, RunState& state)
    : writer_(store, bridge_paths(store.root())),
      held_(store.root(), bridge_paths(store.root()).held(),
            HeldBounds{static_cast<std::uint64_t>(settings.held_max_messages),
                       static_cast<std::uint64_t>(settings.held_max_bytes)}),
      settings_(settings),
      state_(state) {
  for (const std::string& note : held_.notes()) state_.log(note);
  report_held();
}

void Receiver::report_held() {
  std::vector<WaitingPerch> list;
  for (const HeldFigures& figures : held_.figures()) list.push_back({figures.perch, figures.messages, figures.since});
  std::vector<DroppedFrom> dropped;
  for (const auto& [machine, count] : dropped_) dropped.push_back({machine, count});
  state_.update([&](BridgeStatus& status) {
    status.waiting = std::move(list);
    status.dropped = std::move(dropped);
  });
}

void Receiver::wait(const std::string& perch, std::uint64_t sequence) { waiting_[perch][sequence] = Clock::now(); }

bool Receiver::behind_earlier(const std::string& perch, std::uint64_t sequence) {
  auto it = waiting_.find(perch);
  if (it == waiting_.end()) return false;
  // One that has not come again for long will not: the stream dropped it (its age limit).
  const auto gone = Clock::now() - 2 * (std::chrono::seconds(settings_.retry_max_seconds) + kAckWait);
  std::erase_if(it->second, [&](const auto& entry) { return entry.second < gone; });
  if (it->second.empty()) {
    waiting_.erase(it);
    return false;
  }
  if (it->second.begin()->first >= sequence) return false;
  it->second[sequence] = Clock::now();
  return true;
}

void Receiver::written(const std::string& perch, std::uint64_t sequence) {
  auto it = waiting_.find(perch);
  if (it == waiting_.end()) return;
  it->second.erase(sequence);
  if (it->second.empty()) waiting_.erase(it);
}

void Receiver::release(const std::string& perch) {
  const std::size_t released = held_.release(perch, [this](const InboundMessage& message) {
    if (writer_.deliver(message) == Delivery::NoPerch) throw failure("perch '" + message.to + "' is gone again");
    state_.update([](BridgeStatus& status) { ++status.delivered; });
  });
  if (released > 0) state_.log("perch '" + perch + "' is here: " + messages(released) + " held for it delivered");
  report_held();
}

void Receiver::release_arrived(Connection& connection) {
  for (const std::string& perch : held_.perches()) {
    if (!writer_.has_perch(perch)) continue;
    hold_pending(connection);
    try {
      release(perch);
    } catch (const Error& e) {
      // Tried again with the next pull.
      const std::string why = "cannot deliver the messages held for '" + perch + "': " + e.what();
      state_.log(why);
      state_.update([&](BridgeStatus& status) { status.last_error = why; });
    }
  }
}

void Receiver::clear_pending() {
  pending_.clear();
  pending_ids_.clear();
  pending_perches_.clear();
  pending_bytes_ = 0;
}

void Receiver::hold_pending(Connection& connection) {
  if (pending_.empty()) return;
  std::vector<InboundMessage> holding_now;
  for (const Holding& holding : pending_) holding_now.push_back(holding.inbound);
  std::vector<DroppedMessage> dropped;
  try {
    dropped = held_.hold(holding_now);
  } catch (const Error& e) {
    // They come again; the later ones of their perches wait behind them.
    const std::string why = "cannot hold " + std::to_string(pending_.size()) +
                            " message(s) for perches this machine does not have: " + e.what();
    state_.log(why);
    state_.update([&](BridgeStatus& status) { status.last_error = why; });
    for (Holding& holding : pending_) {
      nak(connection, holding.message.get(), std::chrono::seconds(settings_.retry_max_seconds));
      wait(holding.inbound.to, holding.sequence);
    }
    clear_pending();
    return;
  }
  for (Holding& holding : pending_) ack(connection, holding.message.get());
  for (std::size_t first = 0; first < dropped.size();) {
    // One note per machine and call: how many, and the first and last of them.
    std::size_t last = first;
    while (last + 1 < dropped.size() && dropped[last + 1].machine == dropped[first].machine) ++last;
    const std::size_t count = last - first + 1;
    dropped_[dropped[first].machine] += count;
    state_.log("dropped " + messages(count) + " from machine '" + dropped[first].machine +
               "' held for perches this machine does not have, the oldest first, past its bound (" +
               std::to_string(settings_.held_max_messages) + " messages, " + std::to_string(settings_.held_max_bytes) +
               " bytes): " + dropped[first].id + " for '" + dropped[first].to + "'" +
               (count > 1 ? " to " + dropped[last].id + " for '" + dropped[last].to + "'" : ""));
    first = last + 1;
  }
  const std::size_t held = pending_.size();
  clear_pending();
  state_.update([held](BridgeStatus& status) { status.held += held; });
  report_held();
}

bool Receiver::in_sequence(const std::optional<Handout>& handout) {
  if (!handout) return true;  // nothing to judge its order by
  const std::uint64_t delivery = handout->consumer_sequence;
  if (next_delivery_ != 0 && delivery > next_delivery_) {
    state_.log("deliveries " + std::to_string(next_delivery_) + " to " + std::to_string(delivery - 1) +
               " of the consumer never arrived (the connection broke on the way); the consumer is made again so that "
               "the messages come again in order");
    return false;
  }
  next_delivery_ = delivery + 1;
  return true;
}

void Receiver::handle(Connection& connection, NatsPtr<natsMsg> message, std::uint64_t sequence) {
  const WireMessage wire = wire_of(message.get());
  auto read = read_message(wire, settings_.machine, settings_.max_message_bytes);
  if (const Refusal* refusal = std::get_if<Refusal>(&read)) {
    state_.log("refused a message on " + redact(wire.subject) + ": " + refusal->why + "; nothing was written");
    state_.update([&](BridgeStatus& status) {
      ++status.refused;
      status.last_refusal = refusal->why;
    });
    term(connection, message.get());
    return;
  }
  InboundMessage& inbound = std::get<InboundMessage>(read);
  if (pending_ids_.contains(inbound.id) || held_.holds(inbound.id)) {
    // It came again (its sender published it twice, or its acknowledgement was lost): one is kept.
    ack(connection, message.get());
    state_.update([](BridgeStatus& status) { ++status.duplicates; });
    return;
  }
  if (behind_earlier(inbound.to, sequence)) {
    nak(connection, message.get(), kBehindEarlier);
    return;
  }
  auto retry_later = [&](const std::string& why) {
    state_.log(why);
    state_.update([&](BridgeStatus& status) { status.last_error = why; });
    nak(connection, message.get(), std::chrono::seconds(settings_.retry_max_seconds));
    wait(inbound.to, sequence);
  };
  Delivery delivery = Delivery::NoPerch;
  if (writer_.has_perch(inbound.to)) {
    try {
      // What is held for the perch goes first.
      if (held_.holds_for(inbound.to) || pending_perches_.contains(inbound.to)) {
        hold_pending(connection);
        release(inbound.to);
      }
      delivery = writer_.deliver(inbound);
    } catch (const Error& e) {
      // The store cannot take it now (a full disk, say): it comes again.
      retry_later("cannot write message " + inbound.id + " for '" + inbound.to + "': " + e.what());
      return;
    }
  }
  if (delivery == Delivery::NoPerch) {
    // Said once for each perch while its messages are held.
    if (!held_.holds_for(inbound.to) && !pending_perches_.contains(inbound.to)) {
      state_.log("messages for perch '" + inbound.to +
                 "' are held: there is no such perch on this machine (pelk setup " + inbound.to + ")");
    }
    pending_bytes_ += inbound.body.size();
    pending_ids_.insert(inbound.id);
    pending_perches_.insert(inbound.to);
    pending_.push_back({std::move(message), std::move(inbound), sequence});
    if (pending_.size() >= kHoldAtOnce || pending_bytes_ >= kHoldBytesAtOnce) hold_pending(connection);
    return;
  }
  ack(connection, message.get());
  written(inbound.to, sequence);
  state_.update(
      [delivery](BridgeStatus& status) { ++(delivery == Delivery::Delivered ? status.delivered : status.duplicates); });
}

void Receiver::open(Connection& connection) {
  if (remake_until_ && !delete_consumer(connection, settings_) && Clock::now() < *remake_until_) {
    throw NatsError(NATS_TIMEOUT, static_cast<jsErrCode>(0), "cannot delete the consumer to make it again");
  }
  ensure_consumer(connection, settings_);
  // A subject of its own for each subscription, so that what was pulled for an earlier one is not
  // taken for this one's.
  inbox_ =
      inbox_prefix(settings_.machine) + ".pull." + std::to_string(::getpid()) + "." + std::to_string(++subscriptions_);
  natsSubscription* raw = nullptr;
  check(natsConnection_SubscribeSync(&raw, connection.get(), inbox_.c_str()), "cannot subscribe to " + inbox_);
  subscription_.reset(raw);
  // A pull brings at most its max_bytes; the library must not drop any of it as a slow consumer.
  check(natsSubscription_SetPendingLimits(raw, -1, -1), "natsSubscription_SetPendingLimits");
  remake_until_.reset();
  next_delivery_ = 0;
}

bool Receiver::step(Connection& connection) {
  // A pull is asked for while the ones asked before still bring messages, so that a flood never
  // waits for a round trip. The server serves a consumer's pulls in the order they came and ends
  // one that brought fewer than its batch with a status; one whose end was lost ends here.
  while (!pulls_.empty() && Clock::now() > pulls_.front().deadline) pulls_.pop_front();
  int asked = 0;
  for (const Pull& pull : pulls_) asked += pull.remaining;
  if (asked <= kBatch / 2) {
    const std::int64_t max_bytes = std::max<std::int64_t>(32 << 20, 2 * (settings_.max_message_bytes + (64 << 10)));
    const std::string request = "{\"batch\":" + std::to_string(kBatch) + ",\"max_bytes\":" + std::to_string(max_bytes) +
                                ",\"expires\":" + std::to_string(kPullExpires.count() * 1000000) + "}";
    check(natsConnection_PublishRequestString(connection.get(), pull_subject(settings_.machine).c_str(), inbox_.c_str(),
                                              request.c_str()),
          "cannot ask for messages");
    pulls_.push_back({kBatch, Clock::now() + kPullExpires + std::chrono::seconds(1)});
  }
  natsMsg* raw = nullptr;
  const natsStatus status =
      natsSubscription_NextMsg(&raw, subscription_.get(), (pending_.empty() ? kIdleWait : kHoldLinger).count());
  if (status == NATS_TIMEOUT) {
    hold_pending(connection);
    return true;
  }
  check(status, "cannot pull messages");
  NatsPtr<natsMsg> message(raw);
  const std::string code = status_of(raw);
  if (!code.empty()) {
    if (code == "100") return true;  // a heartbeat
    if (!pulls_.empty()) pulls_.pop_front();
    const char* description = nullptr;
    natsMsgHeader_Get(raw, "Description", &description);
    // The consumer was deleted (by an administrator, or a cluster lost it): made again.
    if (code == "409" && description && std::string_view(description).find("Deleted") != std::string_view::npos) {
      throw NatsError(NATS_NOT_FOUND, JSConsumerNotFoundErr, std::string("the consumer is gone: ") + description);
    }
    return true;  // 404, 408: that pull brings nothing more
  }
  if (!pulls_.empty() && --pulls_.front().remaining == 0) pulls_.pop_front();
  const char* reply = natsMsg_GetReply(raw);
  const std::optional<Handout> handout = parse_ack_subject(reply ? reply : "");
  if (!in_sequence(handout)) {
    // What came before the lost deliveries is taken; the rest comes again, after them.
    hold_pending(connection);
    return false;
  }
  handle(connection, std::move(message), handout ? handout->stream_sequence : 0);
  return true;
}

void Receiver::run(Connection& connection) {
  unsigned failures = 0;
  std::string last_why;
  auto next_release = Clock::now();
  while (!state_.stopping()) {
    std::string why;
    try {
      if (!subscription_) open(connection);
      if (!step(connection)) {
        retire(connection);
        remake_until_ = Clock::now() + kAckWait;
        continue;
      }
      if (Clock::now() >= next_release) {
        release_arrived(connection);
        next_release = Clock::now() + std::chrono::seconds(1);
      }
      failures = 0;
      last_why.clear();
      continue;
    } catch (const NatsError& e) {
      why = e.what();
      // A consumer that was deleted, or a subscription that the reconnect lost, is made again.
      if (e.code() == JSConsumerNotFoundErr || e.status() == NATS_INVALID_SUBSCRIPTION ||
          e.status() == NATS_NOT_FOUND || e.status() == NATS_CONNECTION_CLOSED) {
        retire(connection);
      }
    }
    if (why != last_why) state_.log(why + "; trying again");
    last_why = why;
    state_.update([&](BridgeStatus& status) { status.last_error = why; });
    state_.pause(backoff(failures++, milliseconds(100), std::chrono::seconds(settings_.retry_max_seconds)));
  }
  // Not acknowledged: they come again to the next bridge.
  clear_pending();
  retire(connection);
}

void Receiver::retire(Connection& connection) {
  connection.retire(std::move(subscription_));
  pulls_.clear();
}

}  // namespace pelk::bridge
