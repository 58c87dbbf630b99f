// One session of the agent host in its stream-json mode, run through lib/process: user turns
// go in as lines on its standard input, its events come out as lines on its standard output,
// and its standard error goes to a file. The host runs in a process group of its own, so that
// ending it reaches whatever it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/stream_json.h"
#include "posix/unique_fd.h"
#include "process/process.h"

namespace pelk::live {

namespace fs = std::filesystem;

struct HostLaunch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // the whole environment, KEY=VALUE
  fs::path working_dir;
  int stderr_fd = -1;  // -1: discarded
};

// A line of the host's output longer than this is not kept (see LineReader).
inline constexpr std::size_t kMaxEventBytes = 1 << 20;

// What the host's output gave since the last look.
struct HostOutput {
  std::vector<HostEvent> events;
  bool ended = false;  // the host closed its output: it ended or is ending
};

class HostSession {
 public:
  // Starts the host. Throws pelk::Error saying why it cannot run (a missing program: what to
  // install).
  explicit HostSession(const HostLaunch& launch);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  pid_t pid() const { return child_.id(); }
  // Readable when the host has written something or closed its output.
  int output_fd() const { return out_.get(); }
  // Readable once the host has ended; -1 when the kernel gives no such descriptor.
  int end_fd() const { return end_.get(); }

  // Writes one user turn whole, waiting at most until `deadline` for the host to take it. False
  // when it no longer takes any: it ended, or it does not read.
  bool send(std::string_view text, std::chrono::steady_clock::time_point deadline);

  // What the host has written; call when output_fd() is readable.
  HostOutput read();

  // Closes its input (the host ends its session then) and waits up to `grace`; then SIGTERM to
  // its group, and SIGKILL a few seconds later. Returns how it ended.
  process::ExitStatus end(std::chrono::milliseconds grace);

  // Ends it at once: SIGKILL to its group.
  void kill();

 private:
  std::optional<process::ExitStatus> wait_for(std::chrono::milliseconds time);

  process::Child child_;
  posix::UniqueFd end_;
  posix::UniqueFd in_, out_;
  LineReader lines_{kMaxEventBytes};
  std::optional<process::ExitStatus> status_;
};

}  // namespace pelk::live
