// What pelk knows of the agent host's session beyond its process (host.h): how the host runs it,
// which session the host runs now, when the agent's turns end, and whether its input can still
// bring a turn. A headless run of the host (-p, stream-json) does not end while a Monitor or
// background command of it runs: a listener it started ends once the run's turns are over, so
// that the run ends, and what comes later waits in the inbox for the next session.
//
// hosts/<host pid>.json below the state root holds the host's session (written at each
// SessionStart) and when the agent's turn last ended (written by the Stop hook).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/environment.h"
#include "store/files.h"
#include "store/state_root.h"
#include "store/watch.h"

namespace pelk {

// The host's interactive terminal, where a person types and the host arms the plugin's monitors
// itself; or any other way of running it (-p, stream-json, the SDKs, a host too old to say),
// where the agent arms the Monitor tool. Told by the environment the host gives its hooks and
// commands: CLAUDE_CODE_SESSION_ATTENDED=1 with CLAUDE_CODE_ENTRYPOINT=cli is the terminal.
enum class HostMode { Terminal, Headless };
HostMode host_mode(const Environment& environment);

struct HostNote {
  std::optional<std::string> session_id;   // the session the host runs now
  std::optional<std::int64_t> turn_ended;  // when a turn of its agent last ended (ns since boot)
};

// What hosts/<host pid>.json says; empty when there is none or it cannot be read.
HostNote read_host_note(const StateRoot& root, std::int64_t host_pid);
void note_host_session(const StateRoot& root, std::int64_t host_pid, std::string_view session_id);
void note_turn_ended(const StateRoot& root, std::int64_t host_pid);
// Removes the note while it names `session_id`: a later session of the same host keeps its own.
void forget_host_session(const StateRoot& root, std::int64_t host_pid, std::string_view session_id);

// Nanoseconds since boot (CLOCK_BOOTTIME), the clock of the notes; and when this process started
// on that clock, to the kernel's tick.
std::int64_t boot_time_ns();
std::int64_t process_started_ns();

// Whether a headless host's input can still bring a turn. A -p prompt is all its input; stream-
// json input (--input-format stream-json, on the host's command line) goes on until its writer
// closes it, which shows as a hang-up on the host's standard input. An input pelk cannot look at
// is taken as open: the listener then stays, as it always did.
class HostInput {
 public:
  explicit HostInput(std::int64_t host_pid);
  // The host's standard input to wait on for its hang-up (poll events 0), or -1.
  int fd() const { return fd_.get(); }
  bool finished() const;

 private:
  bool streamed_ = false;
  bool never_ends_ = false;  // a terminal, or an input that cannot be looked at
  UniqueFd fd_;
};

// The end of a headless run as a listener started by it sees it: the host's input is finished and
// a turn of the agent has ended since the listener started. Its descriptor becomes readable when
// either may have changed; over() then tells.
class RunEnd {
 public:
  RunEnd(const StateRoot& root, std::int64_t host_pid);
  int fd() const { return poll_fd_.get(); }
  bool over();

 private:
  StateRoot root_;
  std::int64_t host_pid_;
  std::int64_t started_;
  HostInput input_;
  bool input_finished_ = false;
  Watch notes_;
  UniqueFd poll_fd_;  // an epoll set of the notes' watch and, until it hangs up, the input
};

}  // namespace pelk
