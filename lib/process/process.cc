#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace process {
namespace {

// strerror_r has two shapes (GNU returns the text, XSI fills the buffer); strerror itself is
// not thread-safe for unknown codes.
[[maybe_unused]] const char* strerror_text(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* strerror_text(int xsi_result, const char* buffer) {
  return xsi_result == 0 ? buffer : "Unknown error";
}

std::string error_text(int error_number) {
  char buffer[256] = {};
  std::string text = strerror_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
  return text + " (os error " + std::to_string(error_number) + ")";
}

// Callers read errno before building the context: building it may allocate.
[[noreturn]] void throw_error(const std::string& context, int error_number) {
  throw SpawnError(context + ": " + error_text(error_number), error_number);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string_view env_key(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// A child's end of a pipe must not sit on 0, 1 or 2 (possible when the parent runs with a
// standard stream closed): its dup2 onto another standard fd could clobber one already placed.
Fd above_standard_fds(Fd fd, const std::string& context) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    int e = errno;
    throw_error(context + ": fcntl(F_DUPFD_CLOEXEC)", e);
  }
  return Fd(moved);
}

class FileActions {
 public:
  FileActions() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw_error("posix_spawn_file_actions_init", rc);
  }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) throw_error("posix_spawnattr_init", rc);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Runs on its own thread so that a child which writes before it has read all of its input
// cannot deadlock against us. Errors are ignored: the child may close its input early.
//
// SIGPIPE: the signal a failed write to a pipe raises is directed at the writing thread, so
// blocking it on this thread alone keeps it from killing the process without touching the
// process-wide disposition other code may rely on; write() then just fails with EPIPE. The
// signal stays pending on this thread, and is consumed before the thread ends.
void write_all_ignoring_errors(Fd fd, std::string_view data) noexcept {
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  bool broken_pipe = false;
  while (!data.empty()) {
    ssize_t written = ::write(fd.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  fd.reset();
  if (broken_pipe) {
    timespec no_wait{};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
}

std::string absolute_from_here(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    int e = errno;
    throw_error("getcwd", e);
  }
  return std::string(cwd) + "/" + path;
}

bool is_executable_file(const std::string& path, bool& exists) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  exists = true;
  return S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  ExitStatus status;
  status.raw_ = wait_status;
  return status;
}

int ExitStatus::code() const { return WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -1; }

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  auto with_name = [](int sig) {
    std::string text = std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  };
  if (WIFEXITED(raw_)) return "exit status: " + std::to_string(WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) return "signal: " + with_name(WTERMSIG(raw_));
  if (WIFSTOPPED(raw_)) return "stopped (not terminated) by signal: " + with_name(WSTOPSIG(raw_));
  return "unrecognised wait status: " + std::to_string(raw_);
}

// ---- Killer ----

namespace detail {
// What a Child and its Killers share. `mu` orders a kill against the reap: a reaped pid is
// never signalled.
struct ReapState {
  std::mutex mu;
  pid_t pid = -1;
  bool leads_group = false;
  bool reaped = false;
};
}  // namespace detail

namespace {

bool signal_unless_reaped(detail::ReapState* state, int signal, bool group) {
  if (state == nullptr) return false;
  std::lock_guard lock(state->mu);
  if (state->reaped || state->pid <= 0) return false;
  if (group && !state->leads_group) {
    throw std::logic_error("process " + std::to_string(state->pid) + " does not lead a process group of its own");
  }
  const pid_t target = group ? -state->pid : state->pid;
  if (::kill(target, signal) != 0) {
    int e = errno;
    if (e == ESRCH) return false;  // a group whose members have all been reaped
    throw_error("kill(" + std::to_string(target) + ", " + std::to_string(signal) + ")", e);
  }
  return true;
}

}  // namespace

bool Killer::kill(int signal) const { return signal_unless_reaped(state_.get(), signal, false); }

bool Killer::kill_group(int signal) const { return signal_unless_reaped(state_.get(), signal, true); }

// ---- Child ----

Child::Child(pid_t pid, Fd stdin_pipe, Fd stdout_pipe, Fd stderr_pipe, bool leads_group)
    : pid_(pid), state_(std::make_shared<detail::ReapState>()) {
  state_->pid = pid;
  state_->leads_group = leads_group;
  if (stdin_pipe) stdin_ = std::move(stdin_pipe);
  if (stdout_pipe) stdout_ = std::move(stdout_pipe);
  if (stderr_pipe) stderr_ = std::move(stderr_pipe);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      state_(std::move(other.state_)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    state_ = std::move(other.state_);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() = default;

std::optional<Fd> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<Fd> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Fd> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

// The child is first awaited without being reaped (WNOWAIT): as a zombie it keeps its pid, so
// a Killer may still signal it. The reap itself happens under the Killers' lock.
std::optional<ExitStatus> Child::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0 || !state_) throw_error("waitpid", ECHILD);
  const std::string context = "waitpid(" + std::to_string(pid_) + ")";
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    throw_error(context, e);
  }
  if (info.si_pid == 0) return std::nullopt;

  std::lock_guard lock(state_->mu);
  int wait_status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &wait_status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    int e = errno;
    throw_error(context, e);
  }
  state_->reaped = true;
  status_ = ExitStatus::from_wait_status(wait_status);
  return status_;
}

std::optional<ExitStatus> Child::try_wait() { return reap(false); }

ExitStatus Child::wait() {
  // As in Rust: a child reading its input to the end would otherwise never end.
  stdin_.reset();
  return *reap(true);
}

Output Child::wait_with_output() {
  stdin_.reset();
  std::optional<Fd> out = take_stdout();
  std::optional<Fd> err = take_stderr();
  std::vector<std::string> bytes = read_all_concurrently({out ? out->get() : -1, err ? err->get() : -1});
  out.reset();
  err.reset();
  ExitStatus status = wait();
  return Output{status, std::move(bytes[0]), std::move(bytes[1])};
}

// A moved-from Child has no state, and so nothing to signal (kill(-1) would signal every
// process we may signal).
void Child::kill() { signal_unless_reaped(state_.get(), SIGKILL, false); }

void Child::kill_group(int signal) { signal_unless_reaped(state_.get(), signal, true); }

// ---- Command ----

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string key, std::string value) {
  env_changes_.push_back({std::move(key), std::move(value)});
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_changes_.push_back({std::move(key), std::nullopt});
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  env_changes_.clear();
  return *this;
}

Command& Command::current_dir(std::string dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::stdin_mode(Stdio how) {
  stdin_ = how;
  return *this;
}

Command& Command::stdout_mode(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::stderr_mode(Stdio how) {
  stderr_ = how;
  return *this;
}

Command& Command::process_group(pid_t pgid) {
  process_group_ = pgid;
  return *this;
}

Command& Command::new_session() {
  new_session_ = true;
  return *this;
}

Command& Command::close_other_fds() {
  close_other_fds_ = true;
  return *this;
}

Command& Command::input(std::string bytes) {
  input_ = std::move(bytes);
  return *this;
}

Command& Command::on_spawn(std::function<void(const Child&)> callback) {
  on_spawn_ = std::move(callback);
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> entries;
  if (!env_clear_) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  for (const EnvChange& change : env_changes_) {
    bool replaced = false;
    for (auto it = entries.begin(); it != entries.end();) {
      if (env_key(*it) != change.key) {
        ++it;
      } else if (change.value && !replaced) {
        *it = change.key + "=" + *change.value;
        replaced = true;
        ++it;
      } else {
        // A removal, or a later duplicate of a key just set: the child sees one value.
        it = entries.erase(it);
      }
    }
    if (change.value && !replaced) entries.push_back(change.key + "=" + *change.value);
  }
  return entries;
}

namespace {

// The steps of a spawn. Each throws SpawnError with `context` ("cannot run <program>") first.

// A NUL would silently cut the string short in the child.
void check_no_nul(const std::string& context, const std::string& s, const char* what) {
  if (s.find('\0') != std::string::npos)
    throw SpawnError(context + ": " + what + " contains a NUL byte: " + error_text(EINVAL), EINVAL);
}

// Which file to execute. A name without '/' is looked up in the PATH the child will get (as
// execvp would, but without its fall-back to a shell). The chdir happens in the child before
// the exec, so with a working directory a relative path is made absolute here: it names a file
// relative to the caller's working directory.
std::string executable_path(const std::string& context, const std::string& program,
                            const std::vector<std::string>& env_entries, bool changes_dir) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::string search = "/bin:/usr/bin";
    for (const std::string& entry : env_entries)
      if (env_key(entry) == "PATH") {
        search = entry.substr(5);
        break;
      }
    bool found = false, seen = false;
    for (size_t begin = 0; !found && !program.empty();) {
      size_t end = search.find(':', begin);
      std::string dir = search.substr(begin, end == std::string::npos ? end : end - begin);
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
      if (is_executable_file(candidate, seen)) {
        path = candidate;
        found = true;
      }
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    if (!found) throw_error(context, seen ? EACCES : ENOENT);
  }
  return changes_dir ? absolute_from_here(path) : path;
}

// argv or envp for posix_spawn: pointers into `strings`, which must outlive them.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The three standard streams as file actions: the descriptors the child's streams come from
// (held open until the spawn) and the parent's ends of the pipes.
struct Streams {
  Fd parent_ends[3];
  std::vector<Fd> held;
};

Streams connect_streams(const std::string& context, const Stdio (&modes)[3], FileActions& actions) {
  Streams streams;
  Fd dev_null;
  for (int target = 0; target < 3; ++target) {
    const Stdio& mode = modes[target];
    int source = -1;
    switch (mode.kind()) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Piped: {
        // O_CLOEXEC from the start: a child spawned by another thread at the same moment
        // must not inherit these ends, or our reader would never see end of file.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
          int e = errno;
          throw_error(context + ": pipe2", e);
        }
        Fd read_end(fds[0]), write_end(fds[1]);
        const bool child_reads = target == STDIN_FILENO;
        streams.parent_ends[target] = std::move(child_reads ? write_end : read_end);
        streams.held.push_back(above_standard_fds(std::move(child_reads ? read_end : write_end), context));
        source = streams.held.back().get();
        break;
      }
      case Stdio::Kind::Null:
        if (!dev_null) {
          Fd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!opened) {
            int e = errno;
            throw_error(context + ": open /dev/null", e);
          }
          dev_null = above_standard_fds(std::move(opened), context);
        }
        source = dev_null.get();
        break;
      case Stdio::Kind::File: {
        Fd opened(::open(mode.path().c_str(), mode.flags() | O_CLOEXEC, mode.mode()));
        if (!opened) {
          int e = errno;
          throw_error(context + ": open " + quoted(mode.path()), e);
        }
        streams.held.push_back(above_standard_fds(std::move(opened), context));
        source = streams.held.back().get();
        break;
      }
      case Stdio::Kind::Fd: {
        // A borrowed 0, 1 or 2 is copied above them first: a dup2 onto another standard fd
        // could clobber it before its own dup2 runs.
        const int fd = mode.borrowed_fd();
        if (fd > STDERR_FILENO) {
          source = fd;
          break;
        }
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (copy < 0) {
          int e = errno;
          throw_error(context + ": fcntl(" + std::to_string(fd) + ", F_DUPFD_CLOEXEC)", e);
        }
        streams.held.emplace_back(copy);
        source = copy;
        break;
      }
    }
    if (source >= 0) {
      if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), source, target); rc != 0)
        throw_error(context + ": posix_spawn_file_actions_adddup2", rc);
    }
  }
  if (dev_null) streams.held.push_back(std::move(dev_null));
  return streams;
}

// The child starts with no blocked signals and every disposition at its default, whatever the
// calling thread blocks or the process ignores (SIGPIPE above all); and in the process group
// (or the new session) asked for.
void set_attributes(const std::string& context, std::optional<pid_t> process_group, bool new_session, SpawnAttr& attr) {
  sigset_t signals;
  ::sigemptyset(&signals);
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &signals); rc != 0)
    throw_error(context + ": posix_spawnattr_setsigmask", rc);
  ::sigfillset(&signals);
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &signals); rc != 0)
    throw_error(context + ": posix_spawnattr_setsigdefault", rc);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (process_group) {
    if (int rc = ::posix_spawnattr_setpgroup(attr.get(), *process_group); rc != 0)
      throw_error(context + ": posix_spawnattr_setpgroup", rc);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (int rc = ::posix_spawnattr_setflags(attr.get(), static_cast<short>(flags)); rc != 0)
    throw_error(context + ": posix_spawnattr_setflags", rc);
}

}  // namespace

Stdio Stdio::file(std::string path, int flags, mode_t mode) {
  Stdio stdio(Kind::File);
  stdio.path_ = std::move(path);
  stdio.flags_ = flags;
  stdio.mode_ = mode;
  return stdio;
}

Stdio Stdio::fd(int fd) {
  if (fd < 0) throw std::invalid_argument("Stdio::fd: no descriptor " + std::to_string(fd));
  Stdio stdio(Kind::Fd);
  stdio.fd_ = fd;
  return stdio;
}

Child Command::spawn() const { return spawn_with({stdin_, stdout_, stderr_}); }

Child Command::spawn_with(const Stdio (&streams)[3]) const {
  const std::string context = "cannot run " + quoted(program_);

  check_no_nul(context, program_, "the program");
  for (const std::string& a : args_) check_no_nul(context, a, "an argument");
  for (const EnvChange& change : env_changes_) {
    check_no_nul(context, change.key, "an environment key");
    if (change.value) check_no_nul(context, *change.value, "an environment value");
    if (change.key.empty() || change.key.find('=') != std::string::npos)
      throw SpawnError(context + ": invalid environment key " + quoted(change.key) + ": " + error_text(EINVAL), EINVAL);
  }
  if (dir_) check_no_nul(context, *dir_, "the working directory");
  for (const Stdio& stream : streams)
    if (stream.kind() == Stdio::Kind::File) check_no_nul(context, stream.path(), "a stream's file");

  std::vector<std::string> env_entries = environment();
  const std::string path = executable_path(context, program_, env_entries, dir_.has_value());

  FileActions actions;
  Streams connected = connect_streams(context, streams, actions);
  if (dir_) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), dir_->c_str()); rc != 0)
      throw_error(context + ": posix_spawn_file_actions_addchdir_np", rc);
  }
  // After the streams are in place: what they were copied from goes too.
  if (close_other_fds_) {
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); rc != 0)
      throw_error(context + ": posix_spawn_file_actions_addclosefrom_np", rc);
  }
  SpawnAttr attr;
  set_attributes(context, process_group_, new_session_, attr);

  std::vector<std::string> argv_strings{program_};
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_entries);

  // glibc reports the exec's errno (a missing file, a directory, no permission) from
  // posix_spawn itself; no child is left behind then.
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp.data()); rc != 0)
    throw_error(context, rc);

  Child child(pid, std::move(connected.parent_ends[0]), std::move(connected.parent_ends[1]),
              std::move(connected.parent_ends[2]), new_session_ || process_group_ == 0);
  if (on_spawn_) on_spawn_(child);
  return child;
}

Output Command::output() const {
  Child child = spawn_with({Stdio::Piped, Stdio::Piped, Stdio::Piped});

  // Cleanup when something fails midway: the child is killed so that the writer and the
  // reads end, and reaped so that no zombie is left.
  auto abandon = [&child](std::thread& writer) {
    try {
      child.kill();
    } catch (const SpawnError&) {
    }
    if (writer.joinable()) writer.join();
    try {
      child.wait();
    } catch (const SpawnError&) {
    }
  };

  std::thread writer;
  std::optional<Fd> in = child.take_stdin();
  if (!input_.empty()) {
    try {
      writer = std::thread(write_all_ignoring_errors, std::move(*in), std::string_view(input_));
    } catch (...) {
      in.reset();
      abandon(writer);
      throw;
    }
  }
  in.reset();

  std::optional<Fd> out = child.take_stdout();
  std::optional<Fd> err = child.take_stderr();
  std::vector<std::string> bytes;
  try {
    bytes = read_all_concurrently({out->get(), err->get()});
  } catch (...) {
    out.reset();
    err.reset();
    abandon(writer);
    throw;
  }
  out.reset();
  err.reset();
  if (writer.joinable()) writer.join();
  ExitStatus status = child.wait();
  return Output{status, std::move(bytes[0]), std::move(bytes[1])};
}

// ---- read_all_concurrently ----

std::vector<std::string> read_all_concurrently(std::vector<int> fds) {
  std::vector<std::string> buffers(fds.size());
  std::vector<pollfd> open;
  std::vector<size_t> index;  // open[k] reads into buffers[index[k]]
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) continue;  // nothing to read: an empty buffer
    open.push_back({fds[i], POLLIN, 0});
    index.push_back(i);
  }

  constexpr size_t chunk = 64 * 1024;
  while (!open.empty()) {
    int ready = ::poll(open.data(), static_cast<nfds_t>(open.size()), -1);
    if (ready < 0) {
      int e = errno;
      if (e == EINTR) continue;
      throw_error("poll", e);
    }
    for (size_t k = 0; k < open.size();) {
      bool at_end = false;
      if (open[k].revents & POLLNVAL) throw_error("poll fd " + std::to_string(open[k].fd), EBADF);
      if (open[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        std::string& buffer = buffers[index[k]];
        size_t old_size = buffer.size();
        buffer.resize(old_size + chunk);
        ssize_t n = ::read(open[k].fd, buffer.data() + old_size, chunk);
        int read_error = errno;
        buffer.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n == 0) {
          at_end = true;
        } else if (n < 0 && read_error != EINTR && read_error != EAGAIN) {
          throw_error("read fd " + std::to_string(open[k].fd), read_error);
        }
      }
      if (at_end) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        index.erase(index.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
  }
  return buffers;
}

// ---- reading as the data comes ----

namespace {

// Waits until `fd` has something to read (or its end) or `deadline` passes; false then.
bool readable_by(int fd, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, timeout_ms);
    if (ready < 0) {
      int e = errno;
      if (e == EINTR) continue;
      throw_error("poll fd " + std::to_string(fd), e);
    }
    if (ready == 0) {
      if (timeout_ms == 0) return false;
      continue;  // woken at the deadline: one more look without waiting
    }
    if (readable.revents & POLLNVAL) throw_error("poll fd " + std::to_string(fd), EBADF);
    return true;
  }
}

// One read(2) appended to `text`: the count of bytes (0 at the end), or nullopt when a descriptor
// that does not block has nothing after all.
std::optional<std::size_t> read_into(int fd, std::string& text) {
  // On the stack: a string grown by a whole chunk would have it zeroed first, at every read.
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n >= 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
    throw_error("read fd " + std::to_string(fd), e);
  }
}

}  // namespace

ReadEnd read_some(int fd, std::string& text, Deadline deadline) {
  for (;;) {
    if (!readable_by(fd, deadline)) return ReadEnd::TimedOut;
    if (std::optional<std::size_t> n = read_into(fd, text)) return *n == 0 ? ReadEnd::EndOfFile : ReadEnd::Done;
  }
}

ReadEnd read_until(int fd, std::string& text, std::string_view marker, Deadline deadline) {
  for (std::size_t from = 0;;) {
    if (text.find(marker, from) != std::string::npos) return ReadEnd::Done;
    // Next time only what the read adds is searched, from where a marker cut by it would begin.
    from = text.size() >= marker.size() ? text.size() - marker.size() + 1 : 0;
    if (ReadEnd end = read_some(fd, text, deadline); end != ReadEnd::Done) return end;
  }
}

void read_chunks(int fd, const std::function<void(std::string_view)>& on_chunk, std::size_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("read_chunks: a chunk of 0 bytes");
  std::string buffer(chunk_size, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), chunk_size);
    if (n == 0) return;
    if (n > 0) {
      on_chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      readable_by(fd, kNoDeadline);
      continue;
    }
    throw_error("read fd " + std::to_string(fd), e);
  }
}

}  // namespace process
