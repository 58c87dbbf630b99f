#include "poller_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "error.h"
#include "inbox.h"
#include "liveness.h"

namespace pelk {

namespace {

constexpr off_t kPollerByte = 0;
constexpr off_t kReturnByte = 1;

struct flock byte_lock(short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return lock;
}

// Tries to take byte `at` for writing without waiting. False when someone else holds it.
bool try_lock(int fd, off_t at, const fs::path& path) {
  struct flock lock = byte_lock(F_WRLCK, at);
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw failure(errno_text("cannot lock " + path.string(), errno));
}

// Holds byte 1 while the claims of a dead poller go back; waits for it (it is held for moments).
class ReturnGuard {
 public:
  ReturnGuard(int fd, const fs::path& path) : fd_(fd) {
    struct flock lock = byte_lock(F_WRLCK, kReturnByte);
    while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
      if (errno != EINTR) throw failure(errno_text("cannot lock " + path.string(), errno));
    }
  }
  ~ReturnGuard() {
    struct flock lock = byte_lock(F_UNLCK, kReturnByte);
    ::fcntl(fd_, F_OFD_SETLK, &lock);
  }
  ReturnGuard(const ReturnGuard&) = delete;
  ReturnGuard& operator=(const ReturnGuard&) = delete;

 private:
  int fd_;
};

// Whether someone holds byte `at`, asked without taking it.
bool held(int fd, off_t at, const fs::path& path) {
  struct flock lock = byte_lock(F_WRLCK, at);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) throw failure(errno_text("cannot query the lock " + path.string(), errno));
  return lock.l_type != F_UNLCK;
}

// A pid written as text at the start of a file ("  1234\n"), if there is one.
std::optional<std::int64_t> pid_in(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), pid);
  if (ec != std::errc() || pid < 1) return std::nullopt;
  return pid;
}

// Always the same width, so that a rewrite never leaves digits of a longer pid behind and a
// reader never sees a shorter one.
void write_pid(int fd, const fs::path& path) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%20lld\n", static_cast<long long>(::getpid()));
  ssize_t written;
  do {
    written = ::pwrite(fd, text, static_cast<std::size_t>(n), 0);
  } while (written < 0 && errno == EINTR);
  if (written != n) throw failure(errno_text("cannot write " + path.string(), errno));
}

// The lock file for reading only, never created; an empty descriptor when there is none.
UniqueFd open_for_query(const fs::path& path, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ENOTDIR && error) *error = errno_text("cannot open " + path.string(), errno);
    return UniqueFd();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = path.string() + " is not a regular file";
    return UniqueFd();
  }
  return fd;
}

std::string poller_named(std::optional<std::int64_t> pid) {
  return pid ? "pid " + std::to_string(*pid) : "pid unknown";
}

// The running poller's pid: it writes it right after taking the lock, so give it a moment.
std::optional<std::int64_t> holder_pid(int fd) {
  for (int tries = 0; tries < 20; ++tries) {
    if (std::optional<std::int64_t> pid = pid_in(fd)) {
      if (pid_alive(pid)) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace

PollerPresence poller_presence(const PerchPaths& paths, std::string* error) {
  PollerPresence presence;
  UniqueFd fd = open_for_query(paths.poller_lock(), error);
  if (fd.get() < 0) return presence;
  try {
    presence.listening = held(fd.get(), kPollerByte, paths.poller_lock());
  } catch (const Error& e) {
    if (error) *error = e.what();
    return presence;
  }
  if (presence.listening) presence.pid = pid_in(fd.get());
  return presence;
}

PollerLock PollerLock::acquire(const PerchPaths& paths, std::string_view id, const TakeoverOptions& options) {
  const fs::path path = paths.poller_lock();
  UniqueFd fd = paths.root.open_file(path, O_RDWR | O_CREAT);
  if (!try_lock(fd.get(), kPollerByte, path)) {
    std::optional<std::int64_t> running = holder_pid(fd.get());
    if (!options.takeover) {
      throw failure("perch '" + std::string(id) + "' already has a poller (" + poller_named(running) +
                    "); only one poller listens at a perch. pelk poll " + std::string(id) +
                    " --takeover replaces it");
    }
    options.note("pelk: asking the poller of '" + std::string(id) + "' (" + poller_named(running) +
                 ") to hand over; it ends after the message it is writing");
    char mine[32];
    std::snprintf(mine, sizeof mine, "%lld\n", static_cast<long long>(::getpid()));
    paths.root.write_file_atomic(paths.takeover_request(), mine);
    const auto until = std::chrono::steady_clock::now() + options.wait;
    bool taken = false;
    while (!(taken = try_lock(fd.get(), kPollerByte, path)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!taken) {
      // Withdrawn, so that the poller does not end later with nobody to replace it.
      UniqueFd request(::open(paths.takeover_request().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (request.get() >= 0 && pid_in(request.get()) == ::getpid()) paths.root.remove_file(paths.takeover_request());
      char waited[32];
    std::snprintf(waited, sizeof waited, "%g", std::chrono::duration<double>(options.wait).count());
    throw failure("the poller of '" + std::string(id) + "' (" + poller_named(running) + ") did not hand over within " +
                    waited + " s; it keeps listening");
    }
  }
  write_pid(fd.get(), path);
  PollerLock lock(paths, std::move(fd));
  // A request of ours is answered; one whose writer has gone is void.
  std::optional<std::int64_t> asker;
  {
    UniqueFd request(::open(paths.takeover_request().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (request.get() >= 0) asker = pid_in(request.get());
  }
  if (asker && (*asker == ::getpid() || !pid_alive(asker))) paths.root.remove_file(paths.takeover_request());
  return lock;
}

std::size_t PollerLock::return_stranded_claims() const {
  Inbox inbox(paths_);
  if (!is_dir(paths_.claimed())) return 0;
  ReturnGuard guard(fd_.get(), paths_.poller_lock());
  return inbox.give_back_all_claimed();
}

std::optional<std::int64_t> PollerLock::takeover_requested() const {
  UniqueFd request(::open(paths_.takeover_request().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (request.get() < 0) return std::nullopt;
  std::optional<std::int64_t> asker = pid_in(request.get());
  if (asker == ::getpid()) return std::nullopt;
  if (!pid_alive(asker)) {
    paths_.root.remove_file(paths_.takeover_request());
    return std::nullopt;
  }
  return asker;
}

std::size_t count_stranded_claims(const PerchPaths& paths) {
  if (!is_dir(paths.claimed())) return 0;
  std::size_t claimed = Inbox(paths).claimed().size();
  if (claimed == 0 || poller_presence(paths).listening) return 0;
  return claimed;
}

std::size_t return_stranded_claims(const PerchPaths& paths) {
  if (!is_dir(paths.claimed()) || Inbox(paths).claimed().empty()) return 0;
  const fs::path path = paths.poller_lock();
  UniqueFd fd = paths.root.open_file(path, O_RDWR | O_CREAT);
  ReturnGuard guard(fd.get(), path);
  // Checked under the guard: a poller that starts now waits for it before it claims anything.
  if (held(fd.get(), kPollerByte, path)) return 0;
  return Inbox(paths).give_back_all_claimed();
}

}  // namespace pelk
