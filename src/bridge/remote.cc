/*
 * Judges whether a perch can be reached from one reading of the bridge's status file, and from the
 * local store for the bridge's own machine. The reach stays Unknown when presence_known says no or
 * the target names no machine.
 */
#include "bridge/remote.h"

#include "bridge/paths.h"

namespace pelk::bridge {

bool presence_known(const StatusRead& read) { return read.running && read.status && read.status->connected; }

Lookup look_up(const Store& store, const Address& target) {
  Lookup lookup;
  lookup.read = read_status(bridge_paths(store.root()));
  if (!presence_known(lookup.read) || !target.machine) return lookup;
  const BridgeStatus& status = *lookup.read.status;
  if (*target.machine == status.machine) {
    // Its own machine is not in the list: the bridge carries the message back to this store.
    lookup.reach = store.find(target.perch) ? Reach::Present : Reach::PerchMissing;
    return lookup;
  }
  // Starts from the worst answer: an entry for the target's machine changes it to PerchMissing,
  // and a matching perch there to Present.
  lookup.reach = Reach::MachineAbsent;
  for (const RemoteMachine& machine : status.machines) {
    if (machine.machine != *target.machine) continue;
    lookup.reach = Reach::PerchMissing;
    for (const RemotePerch& perch : machine.perches) {
      if (perch.id != target.perch) continue;
      lookup.reach = Reach::Present;
      lookup.perch = perch;
    }
  }
  return lookup;
}

}  // namespace pelk::bridge
