// A small POSIX child-process library in the style of Rust's std::process:
// a Command builder, a running Child, and the collected Output of a run.
// No shell is involved anywhere: arguments reach the child exactly as given.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "posix/unique_fd.h"

namespace process {

// The way one standard stream of a child is connected.
class Stdio {
 public:
  enum class Kind { Inherit, Piped, Null, File, Fd };

  static const Stdio Inherit;
  static const Stdio Piped;
  static const Stdio Null;
  // The file at `path`, opened by the caller (relative to its working directory, also with
  // current_dir()) with open(2)'s `flags` and, when it creates the file, `mode`.
  static Stdio file(std::string path, int flags, mode_t mode = 0666);
  // A descriptor the caller keeps owning; it only has to stay open until spawn() returns.
  // One fd may serve several streams (stdout and stderr into one log).
  static Stdio fd(int fd);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  int flags() const { return flags_; }
  mode_t mode() const { return mode_; }
  int borrowed_fd() const { return fd_; }

 private:
  explicit Stdio(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string path_;
  int flags_ = 0;
  mode_t mode_ = 0;
  int fd_ = -1;
};

inline const Stdio Stdio::Inherit{Stdio::Kind::Inherit};
inline const Stdio Stdio::Piped{Stdio::Kind::Piped};
inline const Stdio Stdio::Null{Stdio::Kind::Null};

// Owns one file descriptor; closes it on destruction.
using Fd = posix::UniqueFd;

// How a child ended. code() is the exit code, or -1 when the child was ended by a signal.
class ExitStatus {
 public:
  static ExitStatus from_wait_status(int wait_status);

  int code() const;
  std::optional<int> signal() const;
  bool success() const { return code() == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)": the diagnostic form used in reports.
  std::string describe() const;
  int raw() const { return raw_; }

 private:
  int raw_ = 0;
};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starting or waiting for a child failed. what() holds the system's error text.
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& what, int error_number) : std::runtime_error(what), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

namespace detail {
struct ReapState;
}

// Signals a child, or its process group, from any thread: what a watchdog holds while another
// thread waits for the child. Once the child has been reaped its pid may belong to another
// process, so from then on a Killer does nothing. A default-made Killer has no child.
class Killer {
 public:
  Killer() = default;
  explicit Killer(std::shared_ptr<detail::ReapState> state) : state_(std::move(state)) {}

  // Each returns false when there was nothing to signal (no child, reaped, or no process left
  // in the group); throws
  // SpawnError when kill(2) fails, std::logic_error for kill_group() of a child that was not
  // started as the leader of a process group of its own.
  bool kill(int signal = SIGKILL) const;
  bool kill_group(int signal = SIGKILL) const;

 private:
  std::shared_ptr<detail::ReapState> state_;
};

// One thread at a time uses a Child; a Killer taken from it may be used from any thread.
class Child {
 public:
  // `leads_group`: the child was started as the leader of a process group of its own.
  Child(pid_t pid, Fd stdin_pipe, Fd stdout_pipe, Fd stderr_pipe, bool leads_group = false);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Letting go of a Child neither kills nor reaps it (as in Rust); the pipes are closed.
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of the pipes (empty unless the stream was Piped). Taking one moves it out.
  std::optional<Fd> take_stdin();
  std::optional<Fd> take_stdout();
  std::optional<Fd> take_stderr();

  // Non-blocking check: the status once the child has ended, std::nullopt while it runs.
  // Throws SpawnError when waitpid fails.
  std::optional<ExitStatus> try_wait();
  // Closes stdin if still held (as in Rust), then blocks until the child ends.
  // Throws SpawnError when waitpid fails.
  ExitStatus wait();
  // Closes stdin, reads the remaining stdout and stderr to their ends at once, then waits.
  Output wait_with_output();
  // Sends SIGKILL unless the child has already been reaped.
  void kill();
  // Sends `signal` to the child's process group unless the child has already been reaped;
  // std::logic_error unless it was started with process_group(0).
  void kill_group(int signal = SIGKILL);
  // For another thread: see Killer.
  Killer killer() const { return Killer(state_); }

 private:
  std::optional<ExitStatus> reap(bool block);

  pid_t pid_ = -1;
  std::shared_ptr<detail::ReapState> state_;
  std::optional<ExitStatus> status_;
  std::optional<Fd> stdin_, stdout_, stderr_;
};

class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  // Changes on top of the inherited environment, applied in the order given.
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  Command& env_clear();
  Command& current_dir(std::string dir);
  Command& stdin_mode(Stdio how);
  Command& stdout_mode(Stdio how);
  Command& stderr_mode(Stdio how);
  // Puts the child into process group `pgid`; 0 makes it the leader of a new group of its own
  // (as Rust's CommandExt::process_group), so that Child::kill_group reaches all it starts.
  Command& process_group(pid_t pgid);
  // Starts the child as the leader of a new session (and so of a new process group), without a
  // controlling terminal: it outlives the caller's session, terminal and process group.
  // Overrides process_group().
  Command& new_session();
  // The child gets no descriptor of the caller's beyond its three standard streams, whether or not
  // it was marked close-on-exec: a child that outlives its caller must not hold the caller's pipes.
  Command& close_other_fds();
  // Bytes written to the child's standard input by output(); an empty string means end of input at once.
  Command& input(std::string bytes);
  // Called with the child right after it has started (by spawn() and output()), so that a
  // caller can take its id or a Killer for a child whose collected run it may want to end.
  Command& on_spawn(std::function<void(const Child&)> callback);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The environment the child will get, as KEY=VALUE entries.
  std::vector<std::string> environment() const;

  // Starts the child with the configured stdio (default: all three inherited).
  // A program without '/' is looked up in the child's PATH (default "/bin:/usr/bin"); a
  // relative path is relative to the caller's working directory, even with current_dir().
  // Throws SpawnError when the program is missing or cannot be executed.
  Child spawn() const;
  // The collected run: all three streams piped; input() written on its own thread, then closed;
  // stdout and stderr read to their ends at once; then the child is awaited without a time limit.
  Output output() const;

 private:
  struct EnvChange {
    std::string key;
    std::optional<std::string> value;  // nullopt: remove
  };
  std::string program_;
  std::vector<std::string> args_;
  bool env_clear_ = false;
  std::vector<EnvChange> env_changes_;
  std::optional<std::string> dir_;
  Stdio stdin_ = Stdio::Inherit, stdout_ = Stdio::Inherit, stderr_ = Stdio::Inherit;
  std::optional<pid_t> process_group_;
  bool new_session_ = false;
  bool close_other_fds_ = false;
  std::string input_;
  std::function<void(const Child&)> on_spawn_;

  Child spawn_with(const Stdio (&streams)[3]) const;
};

// Reads fds to their ends concurrently (poll(2)), each into its own buffer. Used by
// Child::wait_with_output; exposed for callers that hold pipes themselves.
std::vector<std::string> read_all_concurrently(std::vector<int> fds);

// Reading one descriptor as its data comes (a child's "ready" line, each line of a stream it
// writes), with a deadline and without a thread. Each throws SpawnError when poll(2) or read(2)
// fails; an interrupted call is made again.

using Deadline = std::chrono::steady_clock::time_point;
// No deadline: wait as long as it takes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// How a read with a deadline ended: what it waited for came, the writers are all gone (end of
// file), or the deadline passed first.
enum class ReadEnd { Done, EndOfFile, TimedOut };

// Appends what `fd` has to `text` once something is there: Done after one read(2) that got bytes.
// A deadline that has passed still takes what is there already.
ReadEnd read_some(int fd, std::string& text, Deadline deadline);

// Appends what `fd` has to `text` until `text` holds `marker` (Done at once when it does already),
// the writers are gone, or `deadline` passes. What came after the marker in the same read is kept
// in `text` too.
ReadEnd read_until(int fd, std::string& text, std::string_view marker, Deadline deadline);

// Reads `fd` to its end, handing each chunk of at most `chunk_size` bytes to `on_chunk` as it comes:
// for a thread that follows a stream, or a reader that keeps its own pace between chunks.
void read_chunks(int fd, const std::function<void(std::string_view)>& on_chunk, std::size_t chunk_size = 64 * 1024);

}  // namespace process
