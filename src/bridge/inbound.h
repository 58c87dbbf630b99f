// Messages from the network into local inboxes, each exactly once however the bridge ends. A
// message is acknowledged to the server only after it is in the inbox, so after a crash it comes
// again; its id tells whether it was already written:
//
//   1. staged:  written whole as bridge/inbound/<perch>/<id><suffix>
//   2. marked:  bridge/seen/<id> created
//   3. moved:   the staged file renamed into the perch's inbox/ under a fresh arrival name
//
// A message that comes again with its mark and no staged file was moved: it is not written
// twice, whatever a poller has done with it since (handed out, moved to read/, pruned). With its
// mark and its staged file the move is finished; without a mark it is staged anew. The mark is
// made only once the staged file is whole, so a mark never stands for a message that is nowhere.
#pragma once

#include <chrono>
#include <cstddef>

#include "bridge/paths.h"
#include "bridge/wire.h"
#include "store/perch.h"

namespace pelk::bridge {

enum class Delivery {
  Delivered,         // now in the perch's inbox
  AlreadyDelivered,  // it came before and is in the inbox (or was handed out since)
  NoPerch,           // no such perch on this machine; nothing written
};

class InboundWriter {
 public:
  InboundWriter(Store store, BridgePaths paths);

  Delivery deliver(const InboundMessage& message) const;

  // At start: finishes the moves a crash interrupted after the mark, and removes staged files
  // that were never marked (their message comes again). Returns how many it moved.
  std::size_t finish_interrupted() const;

  // Forgets the ids of messages delivered longer than `keep` ago. Returns how many.
  std::size_t forget_older_than(std::chrono::seconds keep) const;

  bool seen(std::string_view id) const;
  bool has_perch(const std::string& id) const { return store_.find(id).has_value(); }

 private:
  Store store_;
  BridgePaths paths_;
};

}  // namespace pelk::bridge
