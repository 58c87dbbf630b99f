#include "census.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "error.h"
#include "ids.h"
#include "liveness.h"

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

class OpenDir {
 public:
  // A directory that does not exist is empty; one that cannot be read throws.
  explicit OpenDir(const fs::path& path) : dir_(::opendir(path.c_str())) { check(path); }
  // <parent>/<name>, opened relative to `parent_fd`, which is open on `parent`.
  OpenDir(int parent_fd, const fs::path& parent, const std::string& name) {
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      dir_ = ::fdopendir(fd);
      if (!dir_) {
        int err = errno;
        ::close(fd);
        errno = err;
      }
    }
    // The path is built only for the message: most perches have no nested/ directory.
    if (int err = errno; !dir_ && err != ENOENT && err != ENOTDIR) {
      throw failure(errno_text("cannot read " + (parent / name).string(), err));
    }
  }
  ~OpenDir() {
    if (dir_) ::closedir(dir_);
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;

  int fd() const { return dir_ ? ::dirfd(dir_) : -1; }

  // The subdirectories whose names are valid perch ids, sorted.
  std::vector<std::string> perch_names() {
    std::vector<std::string> names;
    if (!dir_) return names;
    while (dirent* entry = ::readdir(dir_)) {
      if (!is_valid_id(entry->d_name)) continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void check(const fs::path& path) {
    if (!dir_ && errno != ENOENT && errno != ENOTDIR) throw failure(errno_text("cannot read " + path.string(), errno));
  }
  DIR* dir_ = nullptr;
};

// The same answers as Store::read_record, for <dir_fd>/<name>/info.json.
RecordRead read_record_at(int dir_fd, const std::string& name) {
  RecordRead read;
  const std::string rel = name + "/info.json";
  // Non-blocking and only a regular file: a FIFO or a link to a device there must not hang the census.
  int fd = ::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    read.error = errno == ENOENT || errno == ENOTDIR ? "missing" : errno_text("cannot open info.json", errno);
    return read;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    read.error = "info.json is not a regular file";
    ::close(fd);
    return read;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.error = errno_text("cannot read info.json", errno);
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // A regular file gives less than asked for only at its end.
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  ::close(fd);
  if (!read.error.empty()) return read;
  try {
    read.record = Record::parse(text);
  } catch (const Error& e) {
    read.error = e.what();
  }
  return read;
}

bool has_ready_at(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, (name + "/ready").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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
  const fs::path pelkery = store.layout().pelkery();
  OpenDir top(pelkery);
  const std::vector<std::string> names = top.perch_names();

  auto look_at = [&](int dir_fd, const std::string& name, fs::path dir, std::optional<std::string> parent) {
    PerchState state;
    state.perch = Perch{name, PerchPaths{std::move(dir)}, std::move(parent)};
    state.ready = has_ready_at(dir_fd, name);
    if (need == RecordNeed::Always || state.ready) {
      state.read = read_record_at(dir_fd, name);
      const RecordRead& read = *state.read;
      state.pid_running = read.ok() && pids.alive(read.record->pid());
      state.alive = state.ready && state.pid_running;
      // Store::is_worker's rule, with the parent's existence answered from the listing.
      auto worker_name = parse_worker_name(name);
      state.worker = state.perch.nested_parent || (read.ok() && read.record->state() == "working") ||
                     (worker_name && std::binary_search(names.begin(), names.end(), worker_name->parent));
    } else {
      state.worker = state.perch.nested_parent.has_value();
    }
    visit(state);
  };

  for (const std::string& name : names) {
    look_at(top.fd(), name, pelkery / name, std::nullopt);
    OpenDir nested(top.fd(), pelkery, name + "/nested");
    for (const std::string& worker : nested.perch_names()) {
      look_at(nested.fd(), worker, pelkery / name / "nested" / worker, name);
    }
  }
}

std::vector<PerchState> take_census(const Store& store, RecordNeed need) {
  std::vector<PerchState> states;
  visit_perches(store, need, [&states](PerchState& state) { states.push_back(std::move(state)); });
  return states;
}

}  // namespace pelk
