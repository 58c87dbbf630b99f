// What the runner needs of the agent host, one session at a time: started, handed user turns,
// read, ended. The runner supervises it through this interface alone (as a build system's
// builder drives a command runner), so that its tests run turns, restarts and give-ups against a
// fake (fake_host.h) in milliseconds; ProcessHost is the agent host itself, a process in its
// stream-json mode (host_session.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/clock.h"
#include "live/host_session.h"
#include "live/stream_json.h"
#include "posix/unique_fd.h"

namespace pelk::live {

// What one look at the host gave.
struct HostRead {
  std::vector<HostEvent> events;
  bool ended = false;        // its session has ended (its output closed)
  bool interrupted = false;  // the interrupt descriptor is readable
};

// How a session ended, for a person.
struct HostEnd {
  std::string how;   // "exit status: 1", "killed by SIGKILL"
  std::string said;  // "; it said: <the end of its standard error>", or ""
};

class AgentHost {
 public:
  virtual ~AgentHost() = default;

  // Starts a session. Throws pelk::Error saying why it cannot (a missing program: what to
  // install).
  virtual void start() = 0;
  // The session's process, while one runs.
  virtual std::optional<std::int64_t> pid() const = 0;
  // Readable once the session has ended, for a wait between turns; -1 when there is none.
  virtual int end_fd() const = 0;
  // Hands `text` over as one user turn, waiting at most until `deadline` for the host to take it.
  // False when it no longer takes any.
  virtual bool send(std::string_view text, Clock::Steady::time_point deadline) = 0;
  // Waits at most `timeout` for the host's output, or for `interrupt_fd`, and returns what came.
  virtual HostRead read(std::chrono::milliseconds timeout, int interrupt_fd) = 0;
  // Ends the session: asks first, then insists after `grace`.
  virtual HostEnd end(std::chrono::milliseconds grace) = 0;
  // Ends it at once.
  virtual void kill() = 0;
};

// The agent host as a process (HostSession), its standard error appended to `errors`.
class ProcessHost final : public AgentHost {
 public:
  ProcessHost(HostLaunch launch, posix::UniqueFd errors);

  void start() override;
  std::optional<std::int64_t> pid() const override;
  int end_fd() const override;
  bool send(std::string_view text, Clock::Steady::time_point deadline) override;
  HostRead read(std::chrono::milliseconds timeout, int interrupt_fd) override;
  HostEnd end(std::chrono::milliseconds grace) override;
  void kill() override;

 private:
  // The end of what the host wrote on its standard error in this session.
  std::string errors_told() const;

  HostLaunch launch_;
  posix::UniqueFd errors_;
  std::size_t errors_from_ = 0;
  std::optional<HostSession> session_;
};

}  // namespace pelk::live
