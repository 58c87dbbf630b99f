// The bridge's own files below the state root, beside bridge.json (settings.h) and outbox/
// (outbox.h):
//
//   bridge/lock                    held (an OFD lock) while a bridge serves the state root
//   bridge/status.json             what the running bridge last reported (status.h)
//   bridge/inbound/<perch>/<name>  a message from the network on its way into the perch's inbox
//   bridge/seen/<id>               the id of a message written into an inbox, so that a message
//                                  that comes again is recognised (inbound.h)
//   bridge/held/<machine>/         messages for perches this machine does not have (held.h)
#pragma once

#include "store/state_root.h"

namespace pelk::bridge {

struct BridgePaths {
  StateRoot root;  // what the bridge writes lies below it
  fs::path dir;
  fs::path lock() const { return dir / "lock"; }
  fs::path status() const { return dir / "status.json"; }
  fs::path inbound() const { return dir / "inbound"; }
  fs::path seen() const { return dir / "seen"; }
  fs::path held() const { return dir / "held"; }
};

inline BridgePaths bridge_paths(const StateRoot& root) { return BridgePaths{root, root.bridge()}; }

}  // namespace pelk::bridge
