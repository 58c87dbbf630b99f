// What a running bridge reports, for readers that have no NATS connection (pelk doctor, pelk list
// --remote): bridge/status.json, rewritten whole (write_file_atomic) every few seconds and on each
// change of connection. Whether a bridge runs at all is the lock it holds, not the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/paths.h"
#include "store/files.h"

namespace pelk::bridge {

// Messages from the network for a perch this machine does not have: they are held (held.h).
struct WaitingPerch {
  std::string perch;
  std::uint64_t messages = 0;
  std::string since;  // when the first of them was seen waiting
  bool operator==(const WaitingPerch&) const = default;
};

// Messages of a sending machine dropped from the waiting area past its bound (held.h).
struct DroppedFrom {
  std::string machine;
  std::uint64_t messages = 0;
  bool operator==(const DroppedFrom&) const = default;
};

// A machine's perches as its bridge announced them (presence).
struct RemotePerch {
  std::string id;
  std::string state;  // "listening", "alive" or "offline"
  bool operator==(const RemotePerch&) const = default;
  // Listening or alive, as a perch of this machine is active.
  bool active() const { return state != "offline"; }
  // A poller or a watcher serves it.
  bool listening() const { return state == "listening"; }
};
struct RemoteMachine {
  std::string machine;
  std::string updated;
  std::vector<RemotePerch> perches;
  bool operator==(const RemoteMachine&) const = default;
};

struct BridgeStatus {
  std::string machine;
  std::int64_t pid = 0;
  std::string started;
  std::string updated;
  bool connected = false;
  std::string server;      // the server connected to, fit to show (no credentials)
  std::string last_error;  // the last thing that went wrong, fit to show; "" when none
  std::uint64_t outbox_depth = 0;
  std::string outbox_oldest;        // when the oldest waiting message was sent; "" when none waits
  std::uint64_t outbox_failed = 0;  // refused by the network for good, in outbox/failed/
  std::uint64_t published = 0;      // since the bridge started
  std::uint64_t delivered = 0;
  std::uint64_t duplicates = 0;  // messages that came again and were not written twice
  std::uint64_t refused = 0;     // messages from the network that failed the checks
  std::string last_refusal;
  std::uint64_t held = 0;  // messages from the network put in the waiting area
  std::vector<WaitingPerch> waiting;
  std::vector<DroppedFrom> dropped;     // since the bridge started
  std::vector<RemoteMachine> machines;  // the other machines present
  bool operator==(const BridgeStatus&) const = default;
};

std::string encode_status(const BridgeStatus& status);
// Throws pelk::Error when `text` is not a status.
BridgeStatus parse_status(std::string_view text);

void write_status(const BridgePaths& paths, const BridgeStatus& status);

struct StatusRead {
  bool running = false;                // a bridge holds the lock now
  std::optional<BridgeStatus> status;  // the last status written, if any could be read
  std::string error;                   // why a status file there could not be read
};
// Read-only; a state root where no bridge ever ran reads as not running, without a status.
StatusRead read_status(const BridgePaths& paths);

// Held while a bridge serves a state root: one bridge per state root.
class BridgeLock {
 public:
  // Throws pelk::Error when another bridge holds it.
  static BridgeLock acquire(const BridgePaths& paths);

 private:
  explicit BridgeLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

bool bridge_running(const BridgePaths& paths);

}  // namespace pelk::bridge
