/*
 * Replays the system calls of a store listing and discards nearly all they return, so that its
 * running time can serve as a floor. walk_store opens the root and hands the pelkery directory to
 * a Walk, which visits the perches depth first and then the places outside them. The StoreReader
 * picks the calls made at each perch. One Walk serves one pass, since its record count and its pid
 * answers build up over the whole tree.
 */
#include "bench/store_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench {

namespace {

class Walk {
 public:
  explicit Walk(StoreReader reader) : reader_(reader) {}

  // Takes ownership of `dir_fd`.
  void dir(int dir_fd) {
    // On success the stream owns dir_fd, and closedir closes it. The openat calls below are
    // relative to dir_fd, so the stream stays open until the loop ends.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
      ::close(dir_fd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && entry->d_type == DT_DIR) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      perch(dir_fd, name);
      int nested = ::openat(dir_fd, (name + "/nested").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // The recursive call takes over the nested descriptor, so it isn't closed here.
      if (nested >= 0) this->dir(nested);
    }
    ::closedir(dir);
  }

  // What every reader reads once, beside the perches.
  void rest(int root_fd) {
    if (reader_ != StoreReader::Doctor) return;
    int sessions = ::openat(root_fd, "sessions", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sessions >= 0) {
      DIR* dir = ::fdopendir(sessions);
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') read_file(sessions, entry->d_name);
      }
      ::closedir(dir);
    }
    struct stat st;
    for (const char* name : {"bridge.json", "bridge", "outbox"}) ::fstatat(root_fd, name, &st, AT_SYMLINK_NOFOLLOW);
  }

  int records() const { return records_; }

 private:
  void perch(int dir_fd, const std::string& name) {
    struct stat st;
    const bool ready = ::fstatat(dir_fd, (name + "/ready").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!ready && reader_ != StoreReader::Doctor) return;
    const std::string record = read_file(dir_fd, (name + "/info.json").c_str());
    // Without a ready marker the pid isn't asked. Only ListVerbose branches on the answer, but the
    // other walks need the call for its cost.
    const bool alive = ready && pid_runs(record);
    if (reader_ == StoreReader::Doctor) {
      ::fstatat(dir_fd, (name + "/claimed").c_str(), &st, AT_SYMLINK_NOFOLLOW);
      ask_lock(dir_fd, name + "/watcher.lock");
      ask_lock(dir_fd, name + "/poller.lock");
    } else if (reader_ == StoreReader::ListVerbose && alive) {
      int inbox = ::openat(dir_fd, (name + "/inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (inbox >= 0) {
        DIR* dir = ::fdopendir(inbox);
        while (::readdir(dir)) {
        }
        ::closedir(dir);
      }
      ask_lock(dir_fd, name + "/poller.lock");
      ask_lock(dir_fd, name + "/watcher.lock");
    }
  }

  // Makes a single read, so at most 4096 bytes come back. A missing, unreadable or empty file
  // gives "" and isn't counted; session files count as records too.
  std::string read_file(int dir_fd, const char* name) {
    int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return "";
    ++records_;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Whether the pid that a record names runs, asked once per pid.
  bool pid_runs(const std::string& record) {
    const std::size_t at = record.find("\"pid\":");
    long long pid = 0;
    if (at == std::string::npos ||
        std::from_chars(record.data() + at + 6, record.data() + record.size(), pid).ec != std::errc()) {
      return false;
    }
    auto [it, added] = pids_.try_emplace(pid, false);
    // The range is checked first because kill with 0 or a negative pid addresses process groups.
    // Signal 0 only probes, and EPERM still means that the process exists.
    if (added) it->second = pid > 0 && pid <= 4194304 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    return it->second;
  }

  // Whether a listener holds its lock file, and its pid when one does.
  static void ask_lock(int dir_fd, const std::string& name) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    // Zeroed because F_OFD_GETLK requires l_pid to be 0; start 0 and length 1 then ask about the
    // first byte. A write lock conflicts with shared and exclusive holders alike, and l_type comes
    // back as F_UNLCK when none conflicts.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    char pids[64];
    if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
      if (::pread(fd, pids, sizeof pids, 0) < 0) pids[0] = '\0';
    }
    ::close(fd);
  }

  StoreReader reader_;
  int records_ = 0;
  std::map<long long, bool> pids_;
};

}  // namespace

int walk_store(const std::filesystem::path& state_root, StoreReader reader) {
  const int root = ::open(state_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 0;
  Walk walk(reader);
  const int pelkery = ::openat(root, "pelkery", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pelkery >= 0) walk.dir(pelkery);
  walk.rest(root);
  ::close(root);
  return walk.records();
}

}  // namespace bench
