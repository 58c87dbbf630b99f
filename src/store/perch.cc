/*
 * Finds perches as directories below the state root and manages their record and ready files.
 * Lookups and listings yield a Perch, whose paths the other methods then use; records are read
 * from disk again when needed, not kept. setup() builds a new perch through create() or refreshes
 * one that exists, while stop() ends readiness and leaves the directory. Liveness combines the
 * ready file with the record's pid, tested by pid_alive.
 */
#include "store/perch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "store/dir_entries.h"
#include "store/error.h"
#include "store/files.h"
#include "store/liveness.h"

namespace pelk {

namespace {

// A perch directory, or a link planted where one belongs: finding the link lets a writer say
// that it refuses to follow it rather than that there is no perch.
bool is_perch_entry(const fs::path& dir) {
  struct stat st;
  // lstat does not follow a link, so the link itself is seen, even one that leads nowhere.
  return ::lstat(dir.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

}  // namespace

namespace {

// A record as `read` gives its text: missing, unreadable (with why), or read.
template <typename Read>
RecordRead record_from(Read read) {
  // Reading and parsing share one try block, so a file that cannot be read and text that is no
  // record both end as Unreadable. Exceptions other than Error pass through.
  RecordRead result;
  try {
    std::optional<std::string> text = read();
    if (!text) return result;  // missing
    result.record = Record::parse(std::move(*text));
    result.status = RecordStatus::Read;
  } catch (const Error& e) {
    result.status = RecordStatus::Unreadable;
    result.error = e.what();
  }
  return result;
}

}  // namespace

RecordRead read_record_at(int dir_fd, const fs::path& dir, std::string_view name) {
  return record_from([&] { return read_beneath(dir_fd, name, dir / name); });
}

std::vector<std::string> perch_names(DirEntries& dir) {
  std::vector<std::string> names;
  while (std::optional<DirEntries::Entry> entry = dir.next()) {
    if (is_valid_id(entry->name) && dir.is_dir(*entry)) names.emplace_back(entry->name);
  }
  // Directory order is arbitrary; sorting gives listings a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

Perch Store::top(std::string_view id) const {
  return Perch{std::string(id), PerchPaths{root_, root_.top_perch(id)}, std::nullopt};
}

std::optional<Perch> Store::find(std::string_view id) const {
  Perch perch = top(id);
  // A top-level perch wins over a nested one of the same name. The nested place is tried only when
  // the id parses as a worker name, which also yields the parent.
  if (is_perch_entry(perch.paths.dir)) return perch;
  if (auto worker = parse_worker_name(id)) {
    fs::path dir = root_.nested_perch(worker->parent, id);
    if (is_perch_entry(dir)) return Perch{std::string(id), PerchPaths{root_, dir}, worker->parent};
  }
  return std::nullopt;
}

Perch Store::find_or_new(std::string_view id) const { return find(id).value_or(top(id)); }

std::vector<Perch> Store::all() const {
  std::vector<Perch> perches;
  const fs::path pelkery = root_.pelkery();
  DirEntries top_dir(root_, pelkery, IfAbsent::EmptyIfNoDirectory);
  for (const std::string& name : perch_names(top_dir)) {
    Perch parent = top(name);
    // Taken before the move below, which empties parent.
    fs::path nested = parent.paths.nested();
    perches.push_back(std::move(parent));
    // Opened relative to the listing's own descriptor. A parent without a nested directory simply
    // has no workers, and those found follow their parent in the result.
    DirEntries workers(top_dir.fd(), pelkery, name + "/" + kNestedDir, IfAbsent::EmptyIfNoDirectory);
    for (const std::string& worker : perch_names(workers)) {
      perches.push_back(Perch{worker, PerchPaths{root_, nested / worker}, name});
    }
  }
  return perches;
}

RecordRead Store::read_record(const Perch& perch) const {
  return record_from([&] { return root_.read_file(perch.paths.record()); });
}

void Store::write_record(const Perch& perch, const Record& record) const {
  root_.write_file_atomic(perch.paths.record(), record.dump());
}

bool Store::is_ready(const Perch& perch) const { return path_exists(perch.paths.ready()); }

bool Store::is_alive(const Perch& perch) const { return is_alive(perch, read_record(perch)); }

bool Store::is_alive(const Perch& perch, const RecordRead& read) const {
  return alive_by(is_ready(perch), record_pid_running(read, pid_alive));
}

bool Store::is_worker(const Perch& perch, const RecordRead& read) const {
  return worker_by(perch, read, [this](const std::string& parent) { return is_dir(root_.top_perch(parent)); });
}

bool Store::create(const Perch& perch, const Record& record) const {
  // Built beside its final place, so that one rename makes inbox, record and ready file appear
  // together; nobody sees a half-made perch.
  const fs::path staging = perch.paths.dir.parent_path() / ("." + perch.id + ".new." + unique_name());
  const Perch building{perch.id, PerchPaths{root_, staging}, perch.nested_parent};
  try {
    root_.make_dirs(building.paths.inbox());
    write_record(building, record);
    root_.touch_file(building.paths.ready());
    // False means that something already has the name: the staged copy is then dropped and the
    // caller decides what to do.
    if (root_.rename_no_replace(staging, perch.paths.dir)) return true;
  } catch (...) {
    std::error_code ignored;
    // The error code form keeps a failed cleanup from replacing the exception that is being
    // rethrown.
    fs::remove_all(staging, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return false;
}

Perch Store::setup(std::string_view id, std::int64_t pid, std::string_view session_id) const {
  Perch perch = find_or_new(id);
  // nested_parent is set only for a worker found on disk, so a new perch starts as a listener.
  const std::string_view state = perch.nested_parent ? kStateWorking : kStateListener;
  Record record = Record::make(id, pid, kModeListen, session_id, state);
  if (!is_perch_entry(perch.paths.dir)) {
    root_.make_dirs(perch.paths.dir.parent_path());
    if (create(perch, record)) return perch;
    // Another setup made it meanwhile: revived, as any perch that exists.
  }
  root_.make_dirs(perch.paths.inbox());
  RecordRead old = read_record(perch);
  if (old.ok()) {
    // Keep what other tools added to the record; refresh what this setup owns.
    record = *old.record;
    record.set("pelk_id", std::string(id));
    record.set_pid(pid);
    record.set("mode", std::string(kModeListen));
    record.set("started", utc_now_rfc3339());
    // A setup without a session keeps the one on record: "" over "s1" leaves "s1", while "s2"
    // replaces it.
    if (!session_id.empty() || record.session_id().empty()) record.set("session_id", std::string(session_id));
    record.set("state", std::string(state));
  }
  // Written before the ready file is touched, so a perch being revived is not marked ready with
  // its old pid. A missing or unreadable record is replaced by the fresh one.
  write_record(perch, record);
  root_.touch_file(perch.paths.ready());
  return perch;
}

bool Store::stop(std::string_view id) const {
  std::optional<Perch> perch = find(id);
  if (!perch) return false;
  stop(*perch);
  return true;
}

void Store::stop(const Perch& perch) const {
  // Removed first, so the perch is no longer ready even if the record cannot be read or written;
  // an unreadable record is left as it is.
  root_.remove_file(perch.paths.ready());
  RecordRead read = read_record(perch);
  if (read.ok()) {
    Record record = *read.record;
    record.set("state", std::string(kStateStopped));
    write_record(perch, record);
  }
}

}  // namespace pelk
