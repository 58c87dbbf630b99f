#include "perch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "error.h"
#include "files.h"
#include "ids.h"
#include "liveness.h"

namespace pelk {

namespace {

// Names of the subdirectories of `dir` that are valid ids, sorted; a missing dir gives none.
std::vector<std::string> perch_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (!is_valid_id(name)) continue;
    if (entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && is_dir(dir / name))) {
      names.push_back(std::move(name));
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A perch directory, or a link planted where one belongs: finding the link lets a writer say
// that it refuses to follow it rather than that there is no perch.
bool is_perch_entry(const fs::path& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

}  // namespace

Perch Store::top(std::string_view id) const {
  return Perch{std::string(id), PerchPaths{layout_.top_perch(id)}, std::nullopt};
}

std::optional<Perch> Store::find(std::string_view id) const {
  Perch perch = top(id);
  if (is_perch_entry(perch.paths.dir)) return perch;
  if (auto worker = parse_worker_name(id)) {
    fs::path dir = layout_.nested_perch(worker->parent, id);
    if (is_perch_entry(dir)) return Perch{std::string(id), PerchPaths{dir}, worker->parent};
  }
  return std::nullopt;
}

std::vector<Perch> Store::all() const {
  std::vector<Perch> perches;
  for (const std::string& name : perch_names(layout_.pelkery())) {
    Perch parent = top(name);
    fs::path nested = parent.paths.nested();
    perches.push_back(std::move(parent));
    for (const std::string& worker : perch_names(nested)) {
      perches.push_back(Perch{worker, PerchPaths{nested / worker}, name});
    }
  }
  return perches;
}

RecordRead Store::read_record(const Perch& perch) const {
  RecordRead read;
  try {
    std::optional<std::string> text = read_file(perch.paths.record());
    if (!text) {
      read.error = "missing";
      return read;
    }
    read.record = Record::parse(*text);
  } catch (const Error& e) {
    read.error = e.what();
  }
  return read;
}

void Store::write_record(const Perch& perch, const Record& record) const {
  write_file_atomic(perch.paths.record(), record.dump());
}

bool Store::is_alive(const Perch& perch) const { return is_alive(perch, read_record(perch)); }

bool Store::is_alive(const Perch& perch, const RecordRead& read) const {
  return read.ok() && path_exists(perch.paths.ready()) && pid_alive(read.record->pid());
}

bool Store::is_worker(const Perch& perch, const RecordRead& read) const {
  if (perch.nested_parent) return true;
  if (read.ok() && read.record->state() == "working") return true;
  auto worker = parse_worker_name(perch.id);
  return worker && is_dir(layout_.top_perch(worker->parent));
}

Perch Store::setup(std::string_view id, std::int64_t pid, std::string_view session_id) const {
  Perch perch = find(id).value_or(top(id));
  make_dirs(perch.paths.inbox());
  RecordRead old = read_record(perch);
  Record record = Record::make(id, pid, "listen", session_id,
                               perch.nested_parent ? "working" : "listener");
  if (old.ok()) {
    // Keep what other tools added to the record; refresh what this setup owns.
    record = *old.record;
    record.set("pelk_id", std::string(id));
    record.set_pid(pid);
    record.set("mode", "listen");
    record.set("started", utc_now_rfc3339());
    if (!session_id.empty() || record.session_id().empty()) record.set("session_id", std::string(session_id));
    record.set("state", perch.nested_parent ? "working" : "listener");
  }
  write_record(perch, record);
  touch_file(perch.paths.ready());
  return perch;
}

bool Store::stop(std::string_view id) const {
  std::optional<Perch> perch = find(id);
  if (!perch) return false;
  stop(*perch);
  return true;
}

void Store::stop(const Perch& perch) const {
  remove_file(perch.paths.ready());
  RecordRead read = read_record(perch);
  if (read.ok()) {
    Record record = *read.record;
    record.set("state", "stopped");
    write_record(perch, record);
  }
}

}  // namespace pelk
