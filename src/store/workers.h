// New worker perches for the sub-agents of a perch. They always go to the nested layout,
// pelkery/<parent>/nested/<parent>-w<N>, numbered by the parent's working counter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/perch.h"

namespace pelk {

struct WorkerRequest {
  std::int64_t pid = 0;    // the process the worker belongs to
  std::string session_id;  // empty: the session its parent's record names, if any
  std::string agent_id;    // the agent host's id of the sub-agent (free text); may be empty
};

struct NewWorker {
  Perch perch;
  std::uint64_t number = 0;
  // The worker already existed for the request's agent id and was taken over again.
  bool reused = false;
  // Set when the counter had to be rebuilt from the workers on disk (it was unreadable).
  std::string notice;
};

// The perch whose worker a sub-agent gets, or why there is none.
struct WorkerParent {
  std::optional<Perch> perch;
  std::string why;  // "'x' is not a perch", when there is none
};

// The parent of a sub-agent's worker: the perch `parent_id` (PELK_PARENT_ID) names, else the
// one that the file of `session` (the hook payload's) names; a worker is no parent. Throws a usage
// error when `parent_id` is no valid id.
WorkerParent find_worker_parent(const Store& store, const std::optional<std::string>& parent_id,
                                const std::optional<std::string>& session);

// Takes the next worker number of `parent` (a top-level perch) and creates the worker with
// inbox/, ready and a record in state "working". The counter is read and rewritten under an
// exclusive lock on a file in the parent perch, so concurrent calls get distinct numbers; a
// number already taken on disk (nested or flat) is skipped. The worker appears whole or not at
// all: it is built under a hidden name and renamed into place. A worker of `parent` that already
// serves the request's agent id is revived for the request's pid instead, so one agent id has
// one worker. Throws pelk::Error.
NewWorker create_nested_worker(const Store& store, const Perch& parent, const WorkerRequest& request);

// The nested workers of `parent` that are alive, in name order.
std::vector<Perch> live_workers(const Store& store, const Perch& parent);

// The nested workers of `parent` whose record names `agent_id`, in name order.
std::vector<Perch> workers_of_agent(const Store& store, const Perch& parent, std::string_view agent_id);

}  // namespace pelk
