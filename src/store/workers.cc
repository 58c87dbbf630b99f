/*
 * Finds, creates and revives the worker perches nested under a parent perch. Creation holds a file
 * lock in the parent's directory from the search for the agent's existing worker until the counter
 * is rewritten, so calls in other threads or processes wait their turn. The counter only says
 * where to start: names found on disk are skipped, and an unreadable counter is rebuilt from them.
 * The lookups scan the nested directory without taking that lock.
 */
#include "store/workers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "store/dir_entries.h"
#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "store/session.h"

namespace pelk {

namespace {

// The lock lasts as long as the descriptor: closing fd_ at the end of the scope releases it. Each
// object opens the file anew, so flock also keeps threads of one process apart.
class CounterLock {
 public:
  CounterLock(const StateRoot& root, const fs::path& path) {
    fd_ = root.open_file(path, O_RDWR | O_CREAT);
    // Blocks until the lock is free. A signal that interrupts the wait only starts it again.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      throw failure(errno_text("cannot lock " + path.string(), errno));
    }
  }
  CounterLock(const CounterLock&) = delete;
  CounterLock& operator=(const CounterLock&) = delete;

 private:
  UniqueFd fd_;
};

// Reads a whole decimal number after dropping trailing spaces and line ends: "2\n" gives 2. Empty
// text, "x7", "-3", "7 8" and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The highest worker number of `parent` found in its nested directory.
std::uint64_t highest_nested_number(const Perch& parent) {
  // Stays 0 when there are no workers, so that numbering then starts at w1.
  std::uint64_t highest = 0;
  const fs::path dir = parent.paths.nested();
  DirEntries nested(parent.paths.root, dir, IfAbsent::EmptyIfNoDirectory);
  while (std::optional<DirEntries::Entry> entry = nested.next()) {
    auto name = parse_worker_name(entry->name);
    if (!name || name->parent != parent.id) continue;
    if (auto n = parse_counter(name->number)) highest = std::max(highest, *n);
  }
  return highest;
}

// Takes an existing worker over for `request`: its inbox is kept, its record names the new pid.
void revive(const Store& store, const Perch& worker, const WorkerRequest& request) {
  // A readable record keeps its other fields; one that can't be read is replaced by a new one.
  RecordRead read = store.read_record(worker);
  Record record =
      read.ok() ? *read.record : Record::make(worker.id, request.pid, kModeListen, request.session_id, kStateWorking);
  record.set_pid(request.pid);
  record.set("state", std::string(kStateWorking));
  if (!request.session_id.empty()) record.set("session_id", request.session_id);
  store.write_record(worker, record);
  // Touched last, when the record already names the new pid.
  worker.paths.root.touch_file(worker.paths.ready());
}

}  // namespace

std::vector<Perch> workers_of_agent(const Store& store, const Perch& parent, std::string_view agent_id) {
  std::vector<Perch> found;
  // An empty id matches no worker, so each request without an agent id gets a new worker rather
  // than someone else's.
  if (agent_id.empty()) return found;
  const fs::path dir = parent.paths.nested();
  DirEntries nested(parent.paths.root, dir, IfAbsent::EmptyIfNoDirectory);
  while (std::optional<DirEntries::Entry> entry = nested.next()) {
    auto worker_name = parse_worker_name(entry->name);
    if (!worker_name || worker_name->parent != parent.id) continue;
    std::string name(entry->name);
    Perch worker{name, PerchPaths{store.root(), dir / name}, parent.id};
    RecordRead read = store.read_record(worker);
    if (read.ok() && read.record->agent_id() == agent_id) found.push_back(std::move(worker));
  }
  // Directory order is arbitrary. Ids compare as text, so p-w10 comes before p-w2.
  std::sort(found.begin(), found.end(), [](const Perch& a, const Perch& b) { return a.id < b.id; });
  return found;
}

std::vector<Perch> live_workers(const Store& store, const Perch& parent) {
  std::vector<Perch> found;
  const fs::path dir = parent.paths.nested();
  DirEntries nested(parent.paths.root, dir, IfAbsent::EmptyIfNoDirectory);
  for (const std::string& name : perch_names(nested)) {
    Perch worker{name, PerchPaths{store.root(), dir / name}, parent.id};
    if (store.is_alive(worker)) found.push_back(std::move(worker));
  }
  return found;
}

WorkerParent find_worker_parent(const Store& store, const std::optional<std::string>& parent_id,
                                const std::optional<std::string>& session) {
  std::string name;
  if (parent_id) {
    // An invalid id throws, while the other failures here come back as a reason in the result.
    validate_id(*parent_id, kParentVariable);
    name = *parent_id;
  } else if (!session) {
    return {std::nullopt, std::string(kParentVariable) + " is not set and the payload names no session"};
  } else {
    // A session file that can't be read becomes the reason why there is no parent, with the
    // error's own text in it.
    try {
      name = read_session_file(store.root(), *session);
    } catch (const Error& e) {
      return {std::nullopt, std::string(kParentVariable) + " is not set and " + e.what()};
    }
  }
  std::optional<Perch> parent = store.find(name);
  if (!parent) return {std::nullopt, "'" + name + "' is not a perch"};
  if (store.is_worker(*parent, store.read_record(*parent)))
    return {std::nullopt, "'" + name + "' is a worker perch, not a parent"};
  return {std::move(parent), ""};
}

NewWorker create_nested_worker(const Store& store, const Perch& parent, const WorkerRequest& asked) {
  if (parent.nested_parent) throw failure("'" + parent.id + "' is a nested worker; only a top-level perch has workers");
  WorkerRequest request = asked;
  if (request.session_id.empty()) {
    // If the parent's record can't be read, the session stays empty and creation goes on.
    if (const RecordRead read = store.read_record(parent); read.ok()) request.session_id = read.record->session_id();
  }
  NewWorker result;
  const StateRoot& root = store.root();
  // Taken before the search below: otherwise two calls for one agent could both find no worker and
  // create one each.
  CounterLock lock(root, parent.paths.dir / ".working-counter.lock");
  if (std::vector<Perch> existing = workers_of_agent(store, parent, request.agent_id); !existing.empty()) {
    revive(store, existing.front(), request);
    result.perch = existing.front();
    // The name is known to parse, since workers_of_agent returns no others. A number too large for
    // 64 bits is given as 0.
    result.number = parse_counter(parse_worker_name(result.perch.id)->number).value_or(0);
    result.reused = true;
    return result;
  }

  std::uint64_t counter = 0;
  // A missing counter file is no error: counting starts from 0 and no notice is set.
  if (std::optional<std::string> text = parent.paths.root.read_file(parent.paths.working_counter())) {
    if (auto value = parse_counter(*text)) {
      counter = *value;
    } else {
      // With p-w2 and p-w4 on disk this gives 4, so the next worker is w5 and the gap at 3 is
      // left.
      counter = highest_nested_number(parent);
      result.notice =
          "the working counter of '" + parent.id + "' was unreadable; continued after w" + std::to_string(counter);
    }
  }

  const fs::path nested = parent.paths.nested();
  root.make_dirs(nested);
  // Goes up until a name is free: with the counter at 0 and w1 and w2 taken, it creates w3. The
  // length check ends the loop for a long parent id.
  for (std::uint64_t n = counter + 1;; ++n) {
    std::string id = parent.id + "-w" + std::to_string(n);
    if (!is_valid_id(id)) throw failure("worker id '" + id + "' would be longer than 64 characters");
    fs::path target = nested / id;
    // A legacy flat worker of that name would shadow the nested one.
    if (path_exists(target) || path_exists(root.top_perch(id))) continue;

    Record record = Record::make(id, request.pid, kModeListen, request.session_id, kStateWorking);
    record.set("parent", parent.id);
    if (!request.agent_id.empty()) record.set("agent_id", request.agent_id);
    Perch worker{id, PerchPaths{root, target}, parent.id};
    if (!store.create(worker, record)) continue;
    // Written only once the worker exists. If this write fails, the counter is merely too low, and
    // the next call skips the taken name.
    root.write_file_atomic(parent.paths.working_counter(), std::to_string(n));
    result.perch = std::move(worker);
    result.number = n;
    return result;
  }
}

}  // namespace pelk
