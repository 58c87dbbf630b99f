// The stream, the machine's consumer and the presence bucket, made when missing. An existing
// one is used as it is: an administrator may have made it with other limits, or the bridge's
// credentials may not allow making it (README, "Across machines").
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bridge/nats_client.h"
#include "bridge/settings.h"

namespace pelk::bridge {

// How long the server waits for a message's acknowledgement before it hands the message out again.
inline constexpr std::chrono::seconds kAckWait{30};

// Makes the stream unless it exists. Throws NatsError.
void ensure_stream(const Connection& connection, const Settings& settings);

// Binds a pull subscription to the machine's durable consumer, made first when missing.
NatsPtr<natsSubscription> subscribe_machine(const Connection& connection, const Settings& settings);

// Deletes the machine's consumer; true when it is gone (or was not there), false when the server
// did not do it now (no leader during a cluster's election, say, or not allowed).
bool delete_consumer(const Connection& connection, const Settings& settings);

// The presence bucket, made when missing with the presence TTL as its age limit.
NatsPtr<kvStore> presence_bucket(const Connection& connection, const Settings& settings);

// The keys of the presence bucket that hold a value or the marker of a deleted one, read from
// its stream's subjects by one request. (kvStore_Keys would make and free a subscription for
// every listing, which libnats 3.4 does not do safely; see Connection::retire.)
std::vector<std::string> presence_keys(const Connection& connection);

}  // namespace pelk::bridge
