#include "store/census.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "store/dir_entries.h"
#include "store/ids.h"
#include "store/liveness.h"

namespace pelk {

// A census of thousands of perches is bound by system calls, so it works relative to open
// directories (short path walks), learns kinds from d_type, reads each record with one read and
// asks about each pid once.

namespace {

class PidLiveness {
 public:
  bool alive(std::optional<std::int64_t> pid) {
    if (!pid) return false;
    auto [it, inserted] = known_.try_emplace(*pid, false);
    if (inserted) it->second = pid_alive(pid);
    return it->second;
  }

 private:
  std::unordered_map<std::int64_t, bool> known_;
};

bool has_ready_at(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, (name + "/" + kReadyFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::optional<std::string> parent_of(const PerchState& state) {
  if (state.perch.nested_parent) return state.perch.nested_parent;
  if (!state.worker) return std::nullopt;
  if (auto name = parse_worker_name(state.perch.id)) return name->parent;
  return std::nullopt;
}

void visit_perches(const Store& store, RecordNeed need, const std::function<void(PerchState&)>& visit) {
  PidLiveness pids;
  auto pid_alive = [&pids](std::optional<std::int64_t> pid) { return pids.alive(pid); };
  const fs::path pelkery = store.root().pelkery();
  DirEntries top(store.root(), pelkery, IfAbsent::EmptyIfNoDirectory);
  const std::vector<std::string> names = perch_names(top);
  // A flat worker's parent exists when the listing has it.
  auto listed = [&names](const std::string& id) { return std::binary_search(names.begin(), names.end(), id); };

  auto look_at = [&](int dir_fd, const fs::path& dir, const std::string& name, std::optional<std::string> parent) {
    PerchState state;
    // One string parsed costs less than `dir / name`, which copies dir's components and then
    // grows their list.
    state.perch = Perch{name, PerchPaths{store.root(), fs::path(dir.native() + '/' + name)}, std::move(parent)};
    state.ready = has_ready_at(dir_fd, name);
    if (need == RecordNeed::Always || state.ready) {
      state.read = read_record_at(dir_fd, dir, (name + "/" + kRecordFile).c_str());
      state.pid_running = record_pid_running(*state.read, pid_alive);
      state.alive = alive_by(state.ready, state.pid_running);
      state.worker = worker_by(state.perch, *state.read, listed);
    } else {
      state.worker = state.perch.nested_parent.has_value();
    }
    visit(state);
  };

  for (const std::string& name : names) {
    look_at(top.fd(), pelkery, name, std::nullopt);
    DirEntries nested(top.fd(), pelkery, name + "/" + kNestedDir, IfAbsent::EmptyIfNoDirectory);
    if (!nested.exists()) continue;  // most perches have no workers
    const fs::path nested_dir = nested.path();
    for (const std::string& worker : perch_names(nested)) look_at(nested.fd(), nested_dir, worker, name);
  }
}

std::vector<PerchState> take_census(const Store& store, RecordNeed need) {
  std::vector<PerchState> states;
  visit_perches(store, need, [&states](PerchState& state) { states.push_back(std::move(state)); });
  return states;
}

}  // namespace pelk
