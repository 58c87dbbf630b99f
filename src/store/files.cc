#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>

#include "error.h"

namespace pelk {

void write_all(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(errno_text("cannot write " + std::string(what), errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void make_dirs(const fs::path& dir) {
  if (dir.empty() || is_dir(dir)) return;
  make_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    throw failure(errno_text("cannot create directory " + dir.string(), errno));
  }
  if (!is_dir(dir)) throw failure("not a directory: " + dir.string());
}

void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp." + unique_name());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw failure(errno_text("cannot create " + tmp.string(), errno));
  try {
    write_all(fd, bytes, tmp.string());
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw failure(errno_text("cannot write " + tmp.string(), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw failure(errno_text("cannot rename into " + path.string(), err));
  }
}

void touch_file(const fs::path& path) { write_file_atomic(path, ""); }

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw failure(errno_text("cannot open " + path.string(), errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw failure(errno_text("cannot read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw failure(errno_text("cannot remove " + path.string(), errno));
  }
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string unique_name() {
  static std::atomic<unsigned> counter{0};
  static const unsigned long long salt = std::random_device{}();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ns) + "." + std::to_string(::getpid()) + "." +
         std::to_string((salt + counter.fetch_add(1)) % 1000000007ULL);
}

std::string utc_now_rfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace pelk
