#include "store/listener_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "store/error.h"
#include "store/inbox.h"
#include "store/liveness.h"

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

// Takes the perch's directory lock (see the header) without waiting. False when someone else holds it.
bool try_lock_perch(int perch_fd, const fs::path& dir) {
  while (::flock(perch_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw failure(errno_text("cannot lock " + dir.string(), errno));
  }
  return true;
}

// Whether someone holds byte `at`, asked without taking it.
bool held(int fd, off_t at, const fs::path& path) {
  struct flock lock = byte_lock(F_WRLCK, at);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) throw failure(errno_text("cannot query the lock " + path.string(), errno));
  return lock.l_type != F_UNLCK;
}

// The pids written as text at the start of a file ("  1234\n", or "  1234   999\n" with the
// agent host's), each one if it is there.
struct WrittenPids {
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> host;
};

WrittenPids pids_in(int fd) {
  char buf[64];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto number = [&text]() -> std::optional<std::int64_t> {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (ec != std::errc() || value < 1) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
  };
  WrittenPids pids;
  pids.pid = number();
  if (pids.pid) pids.host = number();
  return pids;
}

std::optional<std::int64_t> pid_in(int fd) { return pids_in(fd).pid; }

// Always the same width, so that a rewrite never leaves digits of a longer pid behind and a
// reader never sees a shorter one.
void write_pid(int fd, const fs::path& path, std::optional<std::int64_t> host) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%20lld %20lld\n", static_cast<long long>(::getpid()),
                        static_cast<long long>(host.value_or(0)));
  ssize_t written;
  do {
    written = ::pwrite(fd, text, static_cast<std::size_t>(n), 0);
  } while (written < 0 && errno == EINTR);
  if (written != n) throw failure(errno_text("cannot write " + path.string(), errno));
}

// The lock file for reading only, never created; an empty descriptor when there is none.
UniqueFd open_for_query(const StateRoot& root, const fs::path& path, std::string* error) {
  UniqueFd fd = root.open_existing(path, O_RDONLY | O_NONBLOCK);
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

const char* kind_name(ListenerKind kind) { return kind == ListenerKind::Poller ? "poller" : "watcher"; }
const char* kind_command(ListenerKind kind) { return kind == ListenerKind::Poller ? "poll" : "watch"; }

fs::path lock_path(const PerchPaths& paths, ListenerKind kind) {
  return kind == ListenerKind::Poller ? paths.poller_lock() : paths.watcher_lock();
}

fs::path request_path_of(const PerchPaths& paths, ListenerKind kind) {
  return kind == ListenerKind::Poller ? paths.takeover_request() : paths.watcher_takeover_request();
}

// A holder whose agent host has ended ends by itself within moments (see host.h): it is waited
// for, not refused, so that the host's next session can listen at once.
bool holder_outlived_its_host(int fd) {
  WrittenPids pids = pids_in(fd);
  return pids.pid && pids.host && pid_alive(pids.pid) && !pid_alive(pids.host);
}

// Tries `take` until it succeeds or `wait` passes.
template <typename Take>
bool lock_within(Take take, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  bool taken = false;
  while (!(taken = take()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return taken;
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

ListenerPresence listener_presence(const PerchPaths& paths, ListenerKind kind, std::string* error) {
  ListenerPresence presence;
  const fs::path path = lock_path(paths, kind);
  UniqueFd fd = open_for_query(paths.root, path, error);
  if (fd.get() < 0) return presence;
  try {
    presence.listening = held(fd.get(), kPollerByte, path);
  } catch (const Error& e) {
    if (error) *error = e.what();
    return presence;
  }
  if (presence.listening) {
    WrittenPids pids = pids_in(fd.get());
    presence.pid = pids.pid;
    presence.host_pid = pids.host;
  }
  return presence;
}

ListenerPresence poller_presence(const PerchPaths& paths, std::string* error) {
  return listener_presence(paths, ListenerKind::Poller, error);
}

Listeners listeners_at(const PerchPaths& paths) {
  return {poller_presence(paths), listener_presence(paths, ListenerKind::Watcher)};
}

ListenerLock ListenerLock::acquire(const PerchPaths& paths, std::string_view id, const TakeoverOptions& options) {
  const fs::path path = lock_path(paths, options.kind);
  const fs::path request_path = request_path_of(paths, options.kind);
  const std::string kind = kind_name(options.kind);
  UniqueFd fd = paths.root.open_file(path, O_RDWR | O_CREAT);
  UniqueFd perch = options.kind == ListenerKind::Poller ? paths.root.open_directory(paths.dir) : UniqueFd();
  // A poller takes the perch's directory lock and then its byte; a watcher only its byte.
  auto take = [&] {
    if (perch.get() >= 0 && !try_lock_perch(perch.get(), paths.dir)) return false;
    if (try_lock(fd.get(), kPollerByte, path)) return true;
    if (perch.get() >= 0) ::flock(perch.get(), LOCK_UN);
    return false;
  };
  if (!take() && !(holder_outlived_its_host(fd.get()) && lock_within(take, std::chrono::seconds(3)))) {
    std::optional<std::int64_t> running = holder_pid(fd.get());
    if (!options.takeover) {
      throw failure("perch '" + std::string(id) + "' already has a " + kind + " (" + poller_named(running) +
                    "); only one " + kind + " listens at a perch. pelk " + kind_command(options.kind) + " " +
                    std::string(id) + " --takeover replaces it");
    }
    options.note("pelk: asking the " + kind + " of '" + std::string(id) + "' (" + poller_named(running) +
                 ") to hand over; it ends after the message it is writing");
    char mine[32];
    std::snprintf(mine, sizeof mine, "%lld\n", static_cast<long long>(::getpid()));
    paths.root.write_file_atomic(request_path, mine);
    if (!lock_within(take, options.wait)) {
      // Withdrawn, so that the listener does not end later with nobody to replace it.
      UniqueFd request = paths.root.open_existing(request_path, O_RDONLY | O_NONBLOCK);
      if (request.get() >= 0 && pid_in(request.get()) == ::getpid()) paths.root.remove_file(request_path);
      char waited[32];
      std::snprintf(waited, sizeof waited, "%g", std::chrono::duration<double>(options.wait).count());
      throw failure("the " + kind + " of '" + std::string(id) + "' (" + poller_named(running) +
                    ") did not hand over within " + waited + " s; it keeps listening");
    }
  }
  write_pid(fd.get(), path, options.host_pid);
  ListenerLock lock(paths, options.kind, std::move(fd), std::move(perch));
  // A request of ours is answered; one whose writer has gone is void.
  std::optional<std::int64_t> asker;
  {
    UniqueFd request = paths.root.open_existing(request_path, O_RDONLY | O_NONBLOCK);
    if (request.get() >= 0) asker = pid_in(request.get());
  }
  if (asker && (*asker == ::getpid() || !pid_alive(asker))) paths.root.remove_file(request_path);
  return lock;
}

fs::path ListenerLock::request_path() const { return request_path_of(paths_, kind_); }

std::size_t ListenerLock::return_stranded_claims() const {
  Inbox inbox(paths_);
  if (!is_dir(paths_.claimed())) return 0;
  ReturnGuard guard(fd_.get(), paths_.poller_lock());
  return inbox.give_back_all_claimed();
}

std::optional<ReaderLock> ReaderLock::try_take(const PerchPaths& paths) {
  UniqueFd perch = paths.root.open_directory(paths.dir);
  if (!try_lock_perch(perch.get(), paths.dir)) return std::nullopt;
  return ReaderLock(paths, std::move(perch));
}

std::size_t ReaderLock::return_stranded_claims() const {
  if (!is_dir(paths_.claimed())) return 0;
  // Without the guard of a poller's lock file: a poller cannot run now, and where `doctor --fix`
  // puts the same claims back at once, each goes back once.
  return Inbox(paths_).give_back_all_claimed();
}

std::optional<std::int64_t> ListenerLock::takeover_requested() const {
  UniqueFd request = paths_.root.open_existing(request_path(), O_RDONLY | O_NONBLOCK);
  if (request.get() < 0) return std::nullopt;
  std::optional<std::int64_t> asker = pid_in(request.get());
  if (asker == ::getpid()) return std::nullopt;
  if (!pid_alive(asker)) {
    paths_.root.remove_file(request_path());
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
