// The bridge as pelk doctor reports it: running or not, connected or not, the outbox, and the
// messages from the network that wait for a perch this machine does not have.
#pragma once

#include <cstddef>
#include <string>

#include "store/state_root.h"

namespace pelk::bridge {

struct BridgeReport {
  std::string text;  // lines for a person; "" for a state root that no bridge ever served
  std::size_t problems = 0;
};

// Problems: messages waiting in the outbox while no bridge runs, a bridge that is not connected,
// messages the network refused for good, each perch that messages are held for, and each machine
// whose held messages were dropped past the bound.
BridgeReport report_bridge(const StateRoot& root);

}  // namespace pelk::bridge
