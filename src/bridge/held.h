// The waiting area of messages from the network for a perch that this machine does not have: such
// a message is acknowledged to the server once it is held here, so that junk for a perch that
// never comes cannot stall the machine's consumer, and it is delivered into the perch's inbox when
// the perch is set up. Each sending machine has an area of its own, bounded by count and bytes:
// past the bound its oldest messages are dropped, and the log and the status say so.
//
//   bridge/held/<sending machine>/<20 digits>.held   a batch of held messages, in arrival order
//
//   bridge/held/<sending machine>/dropped            "<batch name> <n>": the first n messages of
//                                                    that batch, the machine's oldest, are dropped
//
// A batch is one line of JSON, {"messages":[{"id","to","from","sent","deferred","bytes"},...]},
// then the bodies one after another. It is written whole (a hidden temporary, fsync, rename, fsync
// of the directory) before any message in it is acknowledged, written again whole without the
// messages that were delivered from it, and removed once none is left. Dropping, oldest first,
// removes whole batches and moves the mark in `dropped`, so that a flood costs no rewriting; the
// mark is not synced, as a dropped message that a power loss brings back is merely held again.
// Batch names sort in arrival order across machines, so a perch's messages leave in the order
// they came.
//
// The states recorded here, in the words of a message's states: `held` (in a batch) and `dropped`
// (pushed out by the bound; counted in the status, named in the log).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/wire.h"
#include "store/state_root.h"

namespace pelk::bridge {

// The most that one sending machine may have held at once.
struct HeldBounds {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
};

// What is held for one perch, for the status and pelk doctor.
struct HeldFigures {
  std::string perch;
  std::uint64_t messages = 0;
  std::string since;  // when the oldest of them was held, RFC 3339 UTC
};

// A message that the bound pushed out (state `dropped`).
struct DroppedMessage {
  std::string machine;  // the sending machine
  std::string id;
  std::string to;
};

class HeldArea {
 public:
  // Reads what `dir` holds; a batch that cannot be read is renamed <name>.unreadable, left for a
  // person, and named in notes(). Throws pelk::Error when the directory cannot be read.
  HeldArea(StateRoot root, fs::path dir, HeldBounds bounds);
  // What `dir` holds, for a reader beside the bridge (pelk doctor): it changes nothing.
  static std::vector<HeldFigures> read_figures(const fs::path& dir);

  bool holds(std::string_view id) const;
  bool holds_for(std::string_view perch) const;
  // The perches that messages are held for.
  std::vector<std::string> perches() const;
  std::uint64_t count() const;
  std::vector<HeldFigures> figures() const;
  // What the reading at construction found wrong, one line each.
  const std::vector<std::string>& notes() const { return notes_; }

  // Holds `messages`, in their order, each under its sending machine (the machine of its sender),
  // synced before it returns. A machine past its bound loses its oldest messages first, earlier
  // ones or these: the dropped are returned. Throws pelk::Error when nothing could be held (a full
  // disk, say): then none of `messages` is.
  std::vector<DroppedMessage> hold(const std::vector<InboundMessage>& messages);

  // Hands every message held for `perch` to `deliver`, oldest first, and forgets each once
  // `deliver` returned. Stops at the first that throws and throws it on; the messages not handed
  // over stay held. Returns how many left.
  std::size_t release(std::string_view perch, const std::function<void(const InboundMessage&)>& deliver);

 private:
  struct Record {
    std::string id;
    std::string to;
    std::string from;
    std::string sent;
    bool deferred = false;
    std::uint64_t offset = 0;  // of the body in the batch file
    std::uint64_t bytes = 0;
  };
  struct Batch {
    std::string machine;
    std::deque<Record> records;
    bool changed = false;     // records were delivered from it since it was written
    std::size_t dropped = 0;  // records dropped from its front since it was written
  };
  // Batches by name: arrival order.
  using Batches = std::map<std::string, Batch>;

  explicit HeldArea(fs::path dir) : dir_(std::move(dir)) {}
  fs::path batch_path(const std::string& name, const Batch& batch) const;
  // A fresh name after every name in use.
  std::string next_name();
  // Writes `records` (bodies from `bodies`, in order) as the batch `name` of `machine`, synced.
  std::deque<Record> write_batch(const std::string& machine, const std::string& name, const std::deque<Record>& records,
                                 const std::vector<std::string_view>& bodies);
  std::string read_body(const std::string& name, const Batch& batch, const Record& record) const;
  // Writes the batches that messages were delivered from again, removes the empty ones, and
  // writes each machine's mark of what was dropped.
  void settle();
  void add(const Record& record);
  void forget(const Record& record);
  // With `tidy`, removes the temporaries of writes that never finished and sets aside what cannot
  // be read.
  void load(bool tidy);
  void load_machine(const std::string& machine, bool tidy);

  StateRoot root_;
  fs::path dir_;
  HeldBounds bounds_;
  Batches batches_;
  // Of the records in batches_, for a quick look-up.
  std::unordered_set<std::string> ids_;
  std::map<std::string, std::size_t, std::less<>> per_perch_;
  std::vector<std::string> notes_;
};

}  // namespace pelk::bridge
