#include "store/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

#include <linux/openat2.h>

#include "store/confined_files.h"
#include "store/error.h"

namespace pelk {

namespace {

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

std::atomic<bool> openat2_usable{true};

int openat2_beneath(int dir_fd, const char* relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how));
}

// open_beneath for a kernel without openat2: each directory on the way opened with O_NOFOLLOW.
int walk_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  UniqueFd held;
  int at = dir_fd;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    if (name == ".." || (name.empty() && slash == 0 && at == dir_fd)) {
      errno = EXDEV;  // as openat2 answers a path that leaves the directory
      return -1;
    }
    if (slash == std::string_view::npos) return ::openat(at, name.empty() ? "." : name.c_str(), flags, mode);
    relative.remove_prefix(slash + 1);
    if (name.empty() || name == ".") continue;
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st;
      // A link opened as a directory without following answers ENOTDIR; openat2 says ELOOP.
      if (err == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      held.reset();
      errno = err;
      return -1;
    }
    held.reset(next);
    at = next;
  }
}

}  // namespace

namespace confined {

Parts components(const fs::path& path) {
  Parts parts;
  for (const fs::path& part : path.is_absolute() ? path : fs::absolute(path)) {
    std::string name = part.string();
    if (!name.empty() && name != ".") parts.push_back(std::move(name));
  }
  return parts;
}

namespace {

// Counts the forks of this process: a child that works below a root its parent had opened opens
// it again, since the child may have closed the descriptor or given its number to another file.
std::atomic<unsigned> forks{0};

unsigned fork_count() {
  static const bool counted = [] { return ::pthread_atfork(nullptr, nullptr, [] { ++forks; }) == 0; }();
  (void)counted;
  return forks.load(std::memory_order_relaxed);
}

}  // namespace

Root::Root(fs::path path) : path_(std::move(path)), parts_(components(path_)) {}

int Root::fd(bool create) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const unsigned generation = fork_count();
  if (fd_.get() >= 0 && generation != generation_) {
    (void)fd_.release();  // not closed: in this child the number may belong to another file by now
  }
  if (fd_.get() >= 0) return fd_.get();
  if (create) make_dirs_following(path_);
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  generation_ = generation;
  fd_ = std::move(fd);
  return fd_.get();
}

bool Root::forget_if_gone() const {
  const int err = errno;
  std::lock_guard<std::mutex> lock(mutex_);
  // Asked only after a lookup found nothing, which the hot paths never meet.
  bool gone = false;
  if (fd_.get() >= 0) {
    struct stat held, now;
    gone = ::fstat(fd_.get(), &held) != 0 || ::stat(path_.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
           held.st_ino != now.st_ino;
    // Kept open, not closed: another thread may be working below it right now.
    if (gone) retired_.push_back(std::move(fd_));
  }
  errno = err;
  return gone;
}

}  // namespace confined

int open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (!openat2_usable.load(std::memory_order_relaxed)) return walk_beneath(dir_fd, relative, flags, mode);
  const std::string path(relative);
  const int fd = openat2_beneath(dir_fd, path.c_str(), flags, mode);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  if (errno == ENOSYS) {
    openat2_usable = false;
    return walk_beneath(dir_fd, relative, flags, mode);
  }
  // EPERM: a filter that refuses openat2, or the file's own answer; the walk tells which.
  const int walked = walk_beneath(dir_fd, relative, flags, mode);
  if (walked >= 0) openat2_usable = false;
  return walked;
}

void use_openat2(bool use) { openat2_usable = use; }

namespace {

using confined::Parts;
using confined::Root;

// Where a path lies: below which state root, by which components.
struct Placement {
  fs::path root;
  std::vector<std::string> below;
  // The components below the root joined by '/'; "." for the root itself.
  std::string relative() const {
    std::string joined;
    for (const std::string& name : below) joined += (joined.empty() ? "" : "/") + name;
    return joined.empty() ? "." : joined;
  }
};

// Where `path` lies below `root`; std::nullopt for a path below no state root (root null).
std::optional<Placement> placement(const Root* root, const fs::path& path) {
  if (!root) return std::nullopt;
  const Parts parts = confined::components(path);
  const Parts& root_parts = root->parts();
  Placement place;
  place.root = root->path();
  if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    throw failure("refusing the path " + path.string() + ": it is not below the state root " + place.root.string());
  }
  place.below.assign(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end());
  if (std::find(place.below.begin(), place.below.end(), "..") != place.below.end()) {
    throw failure("refusing the path " + path.string() + ": it names '..' below the state root " + place.root.string());
  }
  return place;
}

Error link_refused(const fs::path& link, const fs::path& root) {
  return failure(link.string() + " is a symbolic link; pelk does not follow links below its state root " +
                 root.string());
}

enum class Walk { Create, MustExist, MayBeMissing };

// The directory of `place`, opened component by component from the root's descriptor without
// following links, creating what is missing with Walk::Create: the way that names what is wrong
// (a link, a file in the way) when the one call of open_beneath failed. With Walk::MayBeMissing a
// missing directory gives an empty descriptor.
UniqueFd walk_to(int root_fd, const Placement& place, Walk walk) {
  UniqueFd held;
  int at = root_fd;
  fs::path reached = place.root;
  for (const std::string& name : place.below) {
    reached /= name;
    bool created = false;
    int sub;
    while ((sub = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      int err = errno;
      if (err == ENOENT && walk == Walk::Create && !created) {
        if (::mkdirat(at, name.c_str(), kDirMode) == 0) {
          created = true;
        } else if (errno != EEXIST) {
          throw failure(errno_text("cannot create directory " + reached.string(), errno));
        }
        continue;
      }
      if (err == ENOENT && walk == Walk::MayBeMissing) return UniqueFd();
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw link_refused(reached, place.root);
        throw failure("not a directory: " + reached.string());
      }
      throw failure(errno_text("cannot open directory " + reached.string(), err));
    }
    held.reset(sub);
    at = sub;
    if (created) ::fchmod(at, kDirMode);  // the umask may have taken bits away
  }
  if (held.get() >= 0) return held;
  UniqueFd root(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (root.get() < 0) throw failure(errno_text("cannot open directory " + place.root.string(), errno));
  return root;
}

// The directory `dir`, below its state root without following links (below no state root, only
// its last component is never followed). With Walk::MayBeMissing a missing directory gives an
// empty descriptor.
UniqueFd open_dir(const Root* root, const fs::path& given, Walk walk) {
  const fs::path dir = given.empty() ? fs::path(".") : given;
  const std::optional<Placement> place = placement(root, dir);
  if (!place) {
    if (walk == Walk::Create) make_dirs_following(dir);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    if (walk == Walk::MayBeMissing && (errno == ENOENT || errno == ENOTDIR)) return UniqueFd();
    throw failure(errno_text("cannot open directory " + dir.string(), errno));
  }
  const std::string relative = place->relative();
  for (bool again = true;; again = false) {
    const int root_fd = root->fd(walk == Walk::Create);
    if (root_fd < 0) {
      if (walk == Walk::MayBeMissing && (errno == ENOENT || errno == ENOTDIR)) return UniqueFd();
      throw failure(errno_text("cannot open directory " + place->root.string(), errno));
    }
    UniqueFd fd(open_beneath(root_fd, relative, O_RDONLY | O_DIRECTORY));
    if (fd.get() >= 0) return fd;
    if (errno == ENOENT && again && root->forget_if_gone()) continue;
    if (errno == ENOENT && walk == Walk::MayBeMissing) return UniqueFd();
    if (errno == ENOENT && walk == Walk::Create && !place->below.empty()) {
      // Most often only the last is missing: made below its parent, opened in one call too.
      const std::size_t slash = relative.rfind('/');
      const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
      const UniqueFd parent(
          open_beneath(root_fd, slash == std::string::npos ? "." : relative.substr(0, slash), O_RDONLY | O_DIRECTORY));
      if (parent.get() >= 0 && ::mkdirat(parent.get(), name.c_str(), kDirMode) == 0) {
        fd.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0) {
          ::fchmod(fd.get(), kDirMode);  // the umask may have taken bits away
          return fd;
        }
      }
    }
    return walk_to(root_fd, *place, walk);
  }
}

// The last component of a path that names an entry in a directory.
std::string leaf(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") throw failure("not a file name: " + path.string());
  return name;
}

// Opens a file with `open` (flags, then the mode), O_CREAT made exclusive so that a file that this
// call creates is known and gets its mode exactly. -1, errno set, when it fails.
template <typename Open>
int open_knowing_creation(int flags, mode_t mode, Open open) {
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  for (;;) {
    int fd = open(create ? flags | O_EXCL : flags, mode);
    if (fd >= 0) {
      if (create) ::fchmod(fd, mode);
      return fd;
    }
    if (!(create && !exclusive && errno == EEXIST)) return -1;
    fd = open(flags & ~O_CREAT, mode);
    if (fd >= 0 || errno != ENOENT) return fd;  // ENOENT: removed in between
  }
}

// Reads the whole of `fd`, opened on `shown`: a regular file, which a short read ends. Throws
// pelk::Error for anything else.
std::string read_whole(int fd, const fs::path& shown) {
  auto not_regular = [&shown] { return failure("cannot read " + shown.string() + ": not a regular file"); };
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EISDIR) throw not_regular();
      throw failure(errno_text("cannot read " + shown.string(), errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) == sizeof buf) continue;
    // The end (a regular file reads short only there), or nothing: what else answers so is told.
    struct stat st;
    if (out.empty() && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) throw not_regular();
    return out;
  }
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

std::optional<std::string> read_beneath(int dir_fd, std::string_view relative, const fs::path& shown) {
  UniqueFd fd(open_beneath(dir_fd, relative, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == ELOOP) {
      // Named: the first link on the way, at `shown`'s place for it.
      std::size_t at = 0, left = 1 + static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
      for (;;) {
        at = relative.find('/', at);
        --left;
        struct stat st;
        const std::string prefix(relative.substr(0, at));
        if (at == std::string_view::npos ||
            (::fstatat(dir_fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
          break;
        }
        ++at;
      }
      fs::path link = shown;
      for (; left > 0; --left) link = link.parent_path();
      throw failure(link.string() + " is a symbolic link; pelk does not follow links in its store");
    }
    throw failure(errno_text("cannot open " + shown.string(), err));
  }
  return read_whole(fd.get(), shown);
}

namespace confined {

void make_dirs(const Root* root, const fs::path& dir) { open_dir(root, dir, Walk::Create); }

UniqueFd open_directory(const Root* root, const fs::path& dir, bool create) {
  return open_dir(root, dir, create ? Walk::Create : Walk::MustExist);
}

UniqueFd open_existing_directory(const Root* root, const fs::path& dir) {
  return open_dir(root, dir, Walk::MayBeMissing);
}

UniqueFd open_file(const Root* root, const fs::path& path, int flags, mode_t mode) {
  const std::string name = leaf(path);
  if (std::optional<Placement> place = placement(root, path)) {
    // The usual case, one call: every failure but the creation's race is told by the walk below.
    const std::string relative = place->relative();
    for (bool again = true;; again = false) {
      const int root_fd = root->fd(false);
      if (root_fd < 0) break;
      const int fd =
          open_knowing_creation(flags, mode, [&](int f, mode_t m) { return open_beneath(root_fd, relative, f, m); });
      if (fd >= 0) return UniqueFd(fd);
      if (!(errno == ENOENT && again && root->forget_if_gone())) break;
    }
  }
  const UniqueFd dir = open_dir(root, path.parent_path(), Walk::MustExist);
  const int fd = open_knowing_creation(flags | O_NOFOLLOW | O_CLOEXEC, mode,
                                       [&](int f, mode_t m) { return ::openat(dir.get(), name.c_str(), f, m); });
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  struct stat st;
  if (err == ELOOP && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    throw failure(path.string() + " is a symbolic link; pelk does not open files through links" +
                  (root ? " below its state root " + root->path().string() : std::string()));
  }
  throw failure(errno_text("cannot open " + path.string(), err));
}

UniqueFd open_existing_file(const Root* root, const fs::path& path, int flags) {
  const std::optional<Placement> place = placement(root, path);
  if (!place) return UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  const std::string relative = place->relative();
  for (bool again = true;; again = false) {
    const int root_fd = root->fd(false);
    if (root_fd < 0) return UniqueFd();
    UniqueFd fd(open_beneath(root_fd, relative, flags));
    if (fd.get() >= 0 || !(errno == ENOENT && again && root->forget_if_gone())) return fd;
  }
}

std::optional<std::string> read_file(const Root* root, const fs::path& path) {
  const std::optional<Placement> place = placement(root, path);
  if (!place) return pelk::read_file(path);
  const std::string relative = place->relative();
  for (bool again = true;; again = false) {
    const int root_fd = root->fd(false);
    if (root_fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw failure(errno_text("cannot open directory " + place->root.string(), errno));
    }
    std::optional<std::string> text = read_beneath(root_fd, relative, path);
    if (text || !again || !root->forget_if_gone()) return text;
  }
}

void write_file_atomic(const Root* root, const fs::path& path, std::string_view bytes, mode_t mode) {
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

bool rename_entry(const Root* root, const fs::path& from, const fs::path& to) {
  const UniqueFd from_dir = open_dir(root, from.parent_path(), Walk::MayBeMissing);
  if (from_dir.get() < 0) return false;
  const UniqueFd to_dir = open_dir(root, to.parent_path(), Walk::MustExist);
  if (::renameat(from_dir.get(), leaf(from).c_str(), to_dir.get(), leaf(to).c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw failure(errno_text("cannot move " + from.string() + " to " + to.string(), errno));
}

bool rename_no_replace(const Root* root, const fs::path& from, const fs::path& to) {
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

void remove_file(const Root* root, const fs::path& path) {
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

std::string utc_rfc3339(std::chrono::sys_seconds now) {
  // Calendar arithmetic rather than gmtime_r, whose first call reads /etc/localtime: a UTC
  // stamp needs no time zone, and every command that writes one would pay for it.
  using namespace std::chrono;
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
