// The stream, the machine's consumer and the presence bucket, made when missing. An existing
// one is used as it is: an administrator may have made it with other limits, or the bridge's
// credentials may not allow making it (docs/bridge.md); only a bucket that allows roll-ups is
// changed.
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

// Makes the machine's durable pull consumer unless it exists. Throws NatsError.
void ensure_consumer(const Connection& connection, const Settings& settings);

// Deletes the machine's consumer; true when it is gone (or was not there), false when the server
// did not do it now (no leader during a cluster's election, say, or not allowed).
bool delete_consumer(const Connection& connection, const Settings& settings);

// Makes the presence bucket unless it exists, with the presence TTL as its age limit, and denies
// roll-ups in it: a roll-up on a machine's own key would remove every other machine's. A bucket
// that allows them (made so by an earlier bridge) is changed; throws NatsError when the server
// does not let this user change it, saying what an administrator runs.
void ensure_presence_bucket(const Connection& connection, const Settings& settings);

// The presence bucket, which must exist.
NatsPtr<kvStore> presence_bucket(const Connection& connection);

// The keys of the presence bucket that hold a value or the marker of a deleted one, read from
// its stream's subjects by one request. (kvStore_Keys would make and free a subscription for
// every listing, which libnats 3.4 does not do safely; see Connection::retire.)
std::vector<std::string> presence_keys(const Connection& connection);

}  // namespace pelk::bridge
