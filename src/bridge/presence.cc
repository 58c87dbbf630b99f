/*
 * Publishes this machine's perches to the presence bucket and copies the other machines' values
 * into the bridge's status. refresh drives both and is meant to be called again and again: it
 * writes on a change or when renewal is due, and reads when read_at_ has passed. An error there is
 * logged, not thrown, and drops the bucket handle, so the next call starts afresh.
 */
#include "bridge/presence.h"

#include <algorithm>

#include "bridge/jetstream.h"
#include "bridge/wire.h"
#include "store/census.h"
#include "store/files.h"
#include "store/listener_lock.h"

namespace pelk::bridge {

std::vector<RemotePerch> local_perches(const Store& store) {
  std::vector<RemotePerch> perches;
  visit_perches(store, RecordNeed::OnlyWhenReady, [&perches](PerchState& state) {
    std::string kind = "offline";
    // As pelk list judges it: a watcher hears a message as soon as a poller would.
    if (listeners_at(state.perch.paths).listening()) {
      kind = "listening";
    } else if (state.alive) {
      kind = "alive";
    }
    perches.push_back({state.perch.id, std::move(kind)});
  });
  return perches;
}

Presence::Presence(const Store& store, const Settings& settings, RunState& state)
    : store_(store), settings_(settings), state_(state) {}

// Opened on first use and kept. The pointer belongs to bucket_ and is good until refresh resets it
// after an error.
kvStore* Presence::bucket(const Connection& connection) {
  if (!bucket_) bucket_ = presence_bucket(connection);
  return bucket_.get();
}

void Presence::announce(kvStore* kv, const std::vector<RemotePerch>& perches) {
  const std::string value = encode_presence({settings_.machine, utc_now_rfc3339(), perches});
  std::uint64_t revision = 0;
  check(kvStore_PutString(&revision, kv, settings_.machine.c_str(), value.c_str()),
        "cannot announce this machine's perches");
  // Reached only when the put succeeded, so announced_ holds what the bucket was last given.
  announced_ = perches;
  // A third of the age limit leaves room for failed tries: 30 s renews after 10 s. A limit of 2 s
  // would divide to 0, hence the minimum of 1 s.
  renew_at_ = Clock::now() + std::chrono::seconds(std::max<std::int64_t>(1, settings_.presence_ttl_seconds / 3));
}

void Presence::read_others(const Connection& connection, kvStore* kv) {
  std::vector<RemoteMachine> machines;
  for (const std::string& key : presence_keys(connection)) {
    if (key == settings_.machine) continue;
    kvEntry* entry = nullptr;
    if (kvStore_Get(&entry, kv, key.c_str()) != NATS_OK) continue;  // deleted, or gone meanwhile
    NatsPtr<kvEntry> owned(entry);
    const char* bytes = static_cast<const char*>(kvEntry_Value(entry));
    // The value is taken by its length, not as a C string, and a null pointer becomes an empty
    // text, which does not parse.
    std::optional<RemoteMachine> machine =
        parse_presence(key, std::string_view(bytes ? bytes : "", static_cast<std::size_t>(kvEntry_ValueLen(entry))));
    if (machine) {
      machines.push_back(std::move(*machine));
    } else {
      state_.log("the presence of machine '" + redact(key) + "' is not readable; left out");
    }
  }
  // Replaces the whole list, so a machine whose key has gone disappears from the status too.
  state_.update([&machines](BridgeStatus& status) { status.machines = std::move(machines); });
  read_at_ = Clock::now() + std::chrono::seconds(2);
}

void Presence::refresh(const Connection& connection) {
  try {
    kvStore* kv = bucket(connection);
    std::vector<RemotePerch> perches = local_perches(store_);
    // An empty announced_ differs from any list, even an empty one, so the first call and the
    // first after an error announce at once.
    if (perches != announced_ || Clock::now() >= renew_at_) announce(kv, perches);
    if (Clock::now() >= read_at_) read_others(connection, kv);
    last_why_.clear();
  } catch (const Error& e) {
    // The same reason is logged once while it lasts; a refresh that succeeds clears last_why_, so
    // a later outage is logged again.
    if (e.what() != last_why_) state_.log(std::string(e.what()) + "; presence is tried again");
    last_why_ = e.what();
    bucket_.reset();
    announced_.reset();
  }
}

void Presence::withdraw(const Connection& connection) {
  try {
    check(kvStore_Delete(bucket(connection), settings_.machine.c_str()), "cannot withdraw this machine's presence");
  } catch (const Error& e) {
    state_.log(std::string(e.what()) + "; it lapses by itself within " +
               std::to_string(settings_.presence_ttl_seconds) + " s");
  }
}

}  // namespace pelk::bridge
