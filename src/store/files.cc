#include "store/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "store/confined_files.h"
#include "store/error.h"

namespace pelk {

namespace confined {

Parts components(const fs::path& path) {
  Parts parts;
  for (const fs::path& part : path.is_absolute() ? path : fs::absolute(path)) {
    std::string name = part.string();
    if (!name.empty() && name != ".") parts.push_back(std::move(name));
  }
  return parts;
}

}  // namespace confined

namespace {

using confined::Parts;

// Where a path lies: below which state root, by which components.
struct Placement {
  fs::path root;
  std::vector<std::string> below;
};

// Where `path` lies below `root`; std::nullopt for a path below no state root (root null).
std::optional<Placement> placement(const Parts* root, const fs::path& path) {
  if (!root) return std::nullopt;
  const Parts parts = confined::components(path);
  Placement place;
  for (const std::string& part : *root) place.root /= part;
  if (parts.size() < root->size() || !std::equal(root->begin(), root->end(), parts.begin())) {
    throw failure("refusing the path " + path.string() + ": it is not below the state root " + place.root.string());
  }
  place.below.assign(parts.begin() + static_cast<std::ptrdiff_t>(root->size()), parts.end());
  if (std::find(place.below.begin(), place.below.end(), "..") != place.below.end()) {
    throw failure("refusing the path " + path.string() + ": it names '..' below the state root " + place.root.string());
  }
  return place;
}

Error link_refused(const fs::path& link, const fs::path& root) {
  return failure(link.string() + " is a symbolic link; pelk does not follow links below its state root " +
                 root.string());
}

// Creates `dir` and its missing parents, following links: for the state root itself and for
// paths below no state root.
void make_dirs_following(const fs::path& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) throw failure("not a directory: " + dir.string());
    return;
  }
  make_dirs_following(dir.parent_path());
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    ::chmod(dir.c_str(), kDirMode);  // the umask may have taken bits away
  } else if (errno != EEXIST) {
    throw failure(errno_text("cannot create directory " + dir.string(), errno));
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw failure("not a directory: " + dir.string());
}

enum class Walk { Create, MustExist, MayBeMissing };

// The directory `dir`, opened component by component below its state root without following
// links. With Walk::MayBeMissing a missing directory gives an empty descriptor.
UniqueFd open_dir(const Parts* root, const fs::path& given, Walk walk) {
  const fs::path dir = given.empty() ? fs::path(".") : given;
  std::optional<Placement> place = placement(root, dir);
  const fs::path start = place ? place->root : dir;
  if (walk == Walk::Create) make_dirs_following(start);
  UniqueFd fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (walk == Walk::MayBeMissing && (errno == ENOENT || errno == ENOTDIR)) return UniqueFd();
    throw failure(errno_text("cannot open directory " + start.string(), errno));
  }
  if (!place) return fd;

  fs::path reached = place->root;
  for (const std::string& name : place->below) {
    reached /= name;
    bool created = false;
    int sub;
    while ((sub = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      int err = errno;
      if (err == ENOENT && walk == Walk::Create && !created) {
        if (::mkdirat(fd.get(), name.c_str(), kDirMode) == 0) {
          created = true;
        } else if (errno != EEXIST) {
          throw failure(errno_text("cannot create directory " + reached.string(), errno));
        }
        continue;
      }
      if (err == ENOENT && walk == Walk::MayBeMissing) return UniqueFd();
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw link_refused(reached, place->root);
        throw failure("not a directory: " + reached.string());
      }
      throw failure(errno_text("cannot open directory " + reached.string(), err));
    }
    fd = UniqueFd(sub);
    if (created) ::fchmod(fd.get(), kDirMode);  // the umask may have taken bits away
  }
  return fd;
}

// The last component of a path that names an entry in a directory.
std::string leaf(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") throw failure("not a file name: " + path.string());
  return name;
}

}  // namespace

void close_checked(UniqueFd& fd, std::string_view what) {
  if (int err = fd.close(); err != 0) throw failure(errno_text("cannot write " + std::string(what), err));
}

void sync_fd(int fd, std::string_view what) {
  if (::fsync(fd) != 0) throw failure(errno_text("cannot sync " + std::string(what), errno));
}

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

namespace confined {

void make_dirs(const Parts* root, const fs::path& dir) { open_dir(root, dir, Walk::Create); }

UniqueFd open_directory(const Parts* root, const fs::path& dir, bool create) {
  return open_dir(root, dir, create ? Walk::Create : Walk::MustExist);
}

UniqueFd open_file(const Parts* root, const fs::path& path, int flags, mode_t mode) {
  const UniqueFd dir = open_dir(root, path.parent_path(), Walk::MustExist);
  const std::string name = leaf(path);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // A file that this call creates gets its mode exactly, so it must know whether it created it.
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  for (;;) {
    int fd = ::openat(dir.get(), name.c_str(), create ? flags | O_EXCL : flags, mode);
    if (fd >= 0) {
      if (create) ::fchmod(fd, mode);
      return UniqueFd(fd);
    }
    if (create && !exclusive && errno == EEXIST) {
      fd = ::openat(dir.get(), name.c_str(), flags & ~O_CREAT);
      if (fd >= 0) return UniqueFd(fd);
      if (errno == ENOENT) continue;  // removed in between
    }
    int err = errno;
    struct stat st;
    if (err == ELOOP && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      std::optional<Placement> place = placement(root, path);
      throw failure(path.string() + " is a symbolic link; pelk does not open files through links" +
                    (place ? " below its state root " + place->root.string() : std::string()));
    }
    throw failure(errno_text("cannot open " + path.string(), err));
  }
}

void write_file_atomic(const Parts* root, const fs::path& path, std::string_view bytes, mode_t mode) {
  const UniqueFd dir = open_dir(root, path.parent_path(), Walk::MustExist);
  const std::string name = leaf(path);
  const std::string tmp = "." + name + ".tmp." + unique_name();
  const fs::path shown = path.parent_path() / tmp;
  UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throw failure(errno_text("cannot create " + shown.string(), errno));
  try {
    ::fchmod(fd.get(), mode);
    write_all(fd.get(), bytes, shown.string());
    close_checked(fd, shown.string());
    // A regular file with data is swapped out and then removed rather than renamed over: when a
    // rename replaces a file, ext4 writes the new file's data out first (auto_da_alloc), which
    // costs milliseconds, and a record need not outlive a crashed machine any more than a message.
    struct stat st;
    if (!bytes.empty() && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::renameat2(dir.get(), tmp.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);  // the old file, now under the temporary name
      return;
    }
    // Replaces whatever entry has the name, a link included, never what a link points to.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
      throw failure(errno_text("cannot rename into " + path.string(), errno));
    }
  } catch (...) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    throw;
  }
}

bool rename_entry(const Parts* root, const fs::path& from, const fs::path& to) {
  const UniqueFd from_dir = open_dir(root, from.parent_path(), Walk::MayBeMissing);
  if (from_dir.get() < 0) return false;
  const UniqueFd to_dir = open_dir(root, to.parent_path(), Walk::MustExist);
  if (::renameat(from_dir.get(), leaf(from).c_str(), to_dir.get(), leaf(to).c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw failure(errno_text("cannot move " + from.string() + " to " + to.string(), errno));
}

bool rename_no_replace(const Parts* root, const fs::path& from, const fs::path& to) {
  const UniqueFd from_dir = open_dir(root, from.parent_path(), Walk::MustExist);
  const UniqueFd to_dir = open_dir(root, to.parent_path(), Walk::MustExist);
  const std::string from_name = leaf(from), to_name = leaf(to);
  auto fail = [&] { return failure(errno_text("cannot move " + from.string() + " to " + to.string(), errno)); };
  if (::renameat2(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw fail();
  // A file system without RENAME_NOREPLACE.
  struct stat st;
  if (::fstatat(from_dir.get(), from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw fail();
  if (!S_ISDIR(st.st_mode)) {
    // link(2) refuses an existing name as well.
    if (::linkat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), 0) != 0) {
      if (errno == EEXIST) return false;
      throw fail();
    }
    ::unlinkat(from_dir.get(), from_name.c_str(), 0);
    return true;
  }
  if (::fstatat(to_dir.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (::renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) != 0) throw fail();
  return true;
}

void remove_file(const Parts* root, const fs::path& path) {
  const UniqueFd dir = open_dir(root, path.parent_path(), Walk::MayBeMissing);
  if (dir.get() < 0) return;
  if (::unlinkat(dir.get(), leaf(path).c_str(), 0) != 0 && errno != ENOENT) {
    throw failure(errno_text("cannot remove " + path.string(), errno));
  }
}

}  // namespace confined

void make_dirs(const fs::path& dir) { confined::make_dirs(nullptr, dir); }
UniqueFd open_directory(const fs::path& dir, bool create) { return confined::open_directory(nullptr, dir, create); }
void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  confined::write_file_atomic(nullptr, path, bytes, mode);
}
void touch_file(const fs::path& path) { confined::write_file_atomic(nullptr, path, "", kFileMode); }
UniqueFd open_file(const fs::path& path, int flags, mode_t mode) {
  return confined::open_file(nullptr, path, flags, mode);
}
bool rename_entry(const fs::path& from, const fs::path& to) { return confined::rename_entry(nullptr, from, to); }
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return confined::rename_no_replace(nullptr, from, to);
}
void remove_file(const fs::path& path) { confined::remove_file(nullptr, path); }

std::optional<std::string> read_file_at(int dir_fd, const fs::path& dir, const char* name) {
  auto shown = [&] { return (dir / name).string(); };
  // Non-blocking, so that a FIFO planted in the store cannot make a reader wait forever.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw failure(errno_text("cannot open " + shown(), err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw failure(errno_text("cannot read " + shown(), errno));
  if (!S_ISREG(st.st_mode)) throw failure("cannot read " + shown() + ": not a regular file");
  // Room for the whole file and a byte more: a file of known size is read with one call, which
  // a short read ends. Files of /proc tell no size and are read until read(2) says the end.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string out;
  out.resize(size > 0 ? size + 1 : 4096);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const std::size_t asked = out.size() - have;
    ssize_t n = ::read(fd.get(), out.data() + have, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(errno_text("cannot read " + shown(), errno));
    }
    have += static_cast<std::size_t>(n);
    if (n == 0 || (size > 0 && have >= size && static_cast<std::size_t>(n) < asked)) break;
  }
  out.resize(have);
  return out;
}

std::optional<std::string> read_file(const fs::path& path) { return read_file_at(AT_FDCWD, {}, path.c_str()); }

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
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(ns) + "." + std::to_string(::getpid()) + "." +
         std::to_string((salt + counter.fetch_add(1)) % 1000000007ULL);
}

std::string utc_now_rfc3339() {
  // Calendar arithmetic rather than gmtime_r, whose first call reads /etc/localtime: a UTC
  // stamp needs no time zone, and every command that writes one would pay for it.
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

}  // namespace pelk
