// The outbox handed to JetStream, oldest first and one message at a time: a message leaves the
// outbox only once the server has acknowledged it, and one that failed is tried again before any
// later one, so a machine's messages reach the stream in the order they were spooled. Its id
// (wire.h) is JetStream's de-duplication id, so a message published again after a crash between
// the server's acknowledgement and its removal here is stored once.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "bridge/nats_client.h"
#include "bridge/run_state.h"
#include "bridge/settings.h"
#include "store/outbox.h"

namespace pelk::bridge {

class Publisher {
 public:
  Publisher(const StateRoot& root, const Settings& settings, RunState& state);

  // Publishes until a stop is requested, waiting for the outbox meanwhile. Throws pelk::Error when
  // the outbox cannot be used (outbox/ or outbox/new a link, say), for the bridge to stop.
  void run(const Connection& connection);

 private:
  enum class Outcome { Published, Retry, SetAside };
  // Publishes one waiting message. `why` says what went wrong otherwise.
  Outcome publish(const Connection& connection, const std::string& name, std::string& why);

  // Says so, once, when the machine the last message went to has no bridge present.
  void note_absent_target(const std::string& name);

  Outbox outbox_;
  const Settings& settings_;
  RunState& state_;
  std::optional<std::string> last_target_;
  std::set<std::string> warned_;
};

}  // namespace pelk::bridge
