// One pass over the whole store: every perch with its ready marker, record and liveness, as
// list, session-resume and doctor report them. Read-only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/perch.h"

namespace pelk {

struct PerchState {
  Perch perch;
  bool ready = false;
  // std::nullopt when the record was not needed (see RecordNeed).
  std::optional<RecordRead> read;
  // The record's pid names a running process (false when the record was not read).
  bool pid_running = false;
  bool alive = false;
  // Known only when the record was read; a nested perch is always a worker.
  bool worker = false;
};

enum class RecordNeed {
  Always,
  // A perch without its ready marker cannot be alive, so its record is left unread.
  OnlyWhenReady,
};

// The parent of a worker: the perch it is nested in, else the one its name names; std::nullopt
// for a perch that is not known to be a worker or whose name names no parent.
std::optional<std::string> parent_of(const PerchState& state);

// Top-level perches in name order, each followed by its nested workers. `visit` sees each
// perch once; what it does not keep is released before the next one is read.
void visit_perches(const Store& store, RecordNeed need, const std::function<void(PerchState&)>& visit);

// The same, collected.
std::vector<PerchState> take_census(const Store& store, RecordNeed need);

}  // namespace pelk
