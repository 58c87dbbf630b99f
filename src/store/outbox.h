// Messages for perches on other machines wait in outbox/ below the state root until the bridge
// (pelk bridge) has handed them to the network. A send spools them the maildir way, as into an
// inbox (see spool.h), so it succeeds while the bridge or the network is down:
//
//   outbox/tmp/<unique>   being written
//   outbox/new/<name>     whole, waiting for the bridge; names sort in spool order
//   outbox/failed/<name>  refused by the network for good (the bridge reports why)
//
// A file is one line of JSON, {"from":"<perch>","to":"<perch>@<machine>","sent":"<RFC 3339>"},
// a line feed, then the body's bytes. Its name is a message file name (see message.h), whose stem
// is the message's id on this machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/address.h"
#include "store/state_root.h"

namespace pelk {

struct OutboundHeader {
  std::string from;  // a perch id on this machine
  Address to;        // a perch on another machine
  std::string sent;  // RFC 3339 UTC
};

struct OutboundMessage {
  std::string name;  // file name in outbox/new/
  OutboundHeader header;
  std::string body;
  bool deferred = false;
};

// How full the outbox is, for the bridge's status and pelk doctor.
struct OutboxFigures {
  std::size_t waiting = 0;
  std::string oldest;  // when the oldest waiting message was spooled (RFC 3339 UTC); "" when none waits
  std::size_t failed = 0;
};

// The message's id on this machine: its file name without the suffix.
std::string outbound_id(std::string_view name);

class Outbox {
 public:
  explicit Outbox(StateRoot root);

  fs::path dir() const { return root_.outbox(); }
  fs::path tmp() const { return dir() / "tmp"; }
  fs::path queue() const { return dir() / "new"; }
  fs::path failed() const { return dir() / "failed"; }

  // Spools one message whose body is everything read from `body_fd` (or `body`), synced: once
  // this returns it outlives a power loss. Checks `from` and that `to` names another machine first
  // (usage errors). Returns the name in new/.
  std::string spool(const OutboundHeader& header, int body_fd, bool deferred) const;
  std::string spool(const OutboundHeader& header, std::string_view body, bool deferred) const;

  // Makes new/ when it is missing, for a reader that watches it.
  void make_queue() const { root_.make_dirs(queue()); }
  // The waiting messages' names, oldest first.
  std::vector<std::string> queued() const;
  // A waiting message. Throws pelk::Error when it is gone or is not an outbound message.
  OutboundMessage read(const std::string& name) const;
  // Done with a waiting message: the network has it. A missing one is fine.
  void remove(const std::string& name) const;
  // Moves a waiting message into failed/, out of the queue.
  void set_aside(const std::string& name) const;
  OutboxFigures figures() const;
  // Removes files in tmp/ left behind by senders that died while writing. Returns how many.
  std::size_t sweep_abandoned() const;

 private:
  StateRoot root_;
};

// The head line of an outbound file, line feed included; and its reading (throws pelk::Error).
std::string encode_outbound_header(const OutboundHeader& header);
OutboundHeader parse_outbound_header(std::string_view line);

// Spools a message for `to`, "<perch>@<machine>", from the local perch `from`, sent now. What a
// send to another machine calls.
std::string spool_outbound(const StateRoot& root, std::string_view from, std::string_view to, int body_fd,
                           bool deferred);

}  // namespace pelk
