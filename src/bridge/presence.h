// Presence: each bridge keeps its machine's perches under its machine's key in the bucket
// PELK_PRESENCE, renewed well within the bucket's age limit, so a machine whose bridge is gone
// drops out by itself. Its values: presence_value.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/nats_client.h"
#include "bridge/presence_value.h"
#include "bridge/run_state.h"
#include "bridge/settings.h"
#include "bridge/status.h"
#include "store/perch.h"

namespace pelk::bridge {

// The perches of this machine as presence announces them.
std::vector<RemotePerch> local_perches(const Store& store);

class Presence {
 public:
  Presence(const Store& store, const Settings& settings, RunState& state);

  // Called every second or so: announces this machine's perches at once when they changed, and
  // anyway well within the bucket's age limit; reads the other machines' into the status every
  // other second, so that a perch set up on one machine is known on the others within seconds.
  void refresh(const Connection& connection);
  // Removes this machine's value, at a clean stop.
  void withdraw(const Connection& connection);

 private:
  using Clock = std::chrono::steady_clock;
  kvStore* bucket(const Connection& connection);
  void announce(kvStore* kv, const std::vector<RemotePerch>& perches);
  void read_others(const Connection& connection, kvStore* kv);

  const Store& store_;
  const Settings& settings_;
  RunState& state_;
  NatsPtr<kvStore> bucket_;
  std::string last_why_;
  std::optional<std::vector<RemotePerch>> announced_;
  Clock::time_point renew_at_{}, read_at_{};
};

}  // namespace pelk::bridge
