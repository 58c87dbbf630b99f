// What pelk itself knows of other machines, without a connection of its own: the presence that
// the running bridge of this state root last wrote into its status file (status.h). That list is
// current only while a bridge runs and is connected; otherwise nothing can be said of a target.
#pragma once

#include <optional>
#include <string>

#include "bridge/status.h"
#include "store/address.h"
#include "store/perch.h"

namespace pelk::bridge {

enum class Reach {
  Unknown,        // no bridge runs, or it is not connected: presence is not known now
  Present,        // the target's machine announced the perch
  MachineAbsent,  // no bridge of the target's machine is present now (its messages wait in the stream)
  PerchMissing,   // the target's machine is present and has no such perch
};

struct Lookup {
  Reach reach = Reach::Unknown;
  std::optional<RemotePerch> perch;  // as announced, when present
  StatusRead read;
};

// Whether the remote `target` can be reached, as far as the bridge of `store`'s state root knows.
// A target on the bridge's own machine is judged by the local store.
Lookup look_up(const Store& store, const Address& target);

// Whether the status's list of machines is current.
bool presence_known(const StatusRead& read);

}  // namespace pelk::bridge
