// The Psyche's runner: the one poller of "<self_id>-psyche", which hands each message to a
// session of the agent host as one user turn and delivers what the Psyche's answer marks.
//
// - At least once: a message leaves claimed/ for read/ only after the host's result for its
//   turn. A host that ends mid-turn gets it again when it is started again; a runner that dies
//   leaves it in claimed/, and the next runner hands it out again.
// - Every host session begins with a turn of the runner's own ([LIVE_START], from the Psyche's
//   perch), so that the Psyche reads its prior context and saves a first snapshot before any
//   message is handled.
// - Pulses, from the Psyche's own perch: one every period, and the ones the Self scheduled.
//   A periodic pulse goes only when a message reached the Psyche since the last one.
// - A host that ends is started again after a back-off, at most 3 times in 10 minutes; then the
//   perch is stopped and the Self told. A model service error ends the turn without deliveries;
//   the message waits for the next pulse.
// - Limits (limits.h): while one holds, nothing is handed out and no session started (messages
//   wait); the Self is told once, and the runner goes on when the window allows. Only a sign-off
//   of the Self's goes through, as it ends the spending.
// - A session whose context has grown past a bound gets a pulse (at which the Psyche saves what
//   changed), is ended, and a new one starts from the save.
// - After the turn for the Self's [INIT_SIGNOFF] the host session ends and so does the runner;
//   a Self whose perch is gone or dead for longer than two periods is signed off the same way.
//
// The runner's parts: the host behind an interface (agent_host.h), supervised by
// HostSupervisor (supervisor.h); the time from a Clock (clock.h); so that its tests run all of
// this against a fake host in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/agent_host.h"
#include "live/clock.h"
#include "live/host_command.h"
#include "live/limits.h"
#include "live/supervisor.h"
#include "store/perch.h"

namespace pelk::live {

namespace fs = std::filesystem;

struct RunnerSettings {
  std::string self_id;
  std::chrono::seconds period{300};
  fs::path template_path;
  std::string host_program;
  // The host's whole environment (see host_environment).
  std::vector<std::string> host_environment;
  // The Self's working directory: its project is recorded from it.
  fs::path working_dir;
  // Turn limit, back-off and restart window of the host's supervision.
  SupervisorPolicy supervision;
  Limits limits;
  // See LiveSettings.
  std::uint64_t context_bound_tokens = LiveSettings{}.context_bound_tokens;
  // Where the log is printed as well (live run), a line at a time; none: the log file alone.
  std::function<void(std::string_view)> console;
  // The runner ends when this descriptor (a signalfd) becomes readable; -1: never.
  int interrupt_fd = -1;
  // Called when interrupt_fd is readable: true when the interrupt was `pelk live budget`'s request
  // to read the limits in live/limits.json again, and the runner goes on. Unset: never.
  std::function<bool()> limits_changed;
  // The host, made once its command is known; unset: the agent host's process (ProcessHost) of
  // host_program, its standard error in live/host.err.
  std::function<std::unique_ptr<AgentHost>(const HostCommand&)> make_host;
  // Unset: the system's.
  Clock* clock = nullptr;
  // Called once, when the Psyche's first session has started.
  std::function<void(const std::string& psyche_id)> on_running = [](const std::string&) {};
};

enum class RunnerEnd {
  SignedOff,       // after the Self's [INIT_SIGNOFF]; the perch is stopped
  Stopped,         // the perch was stopped (pelk stop)
  Removed,         // the perch was removed
  TakenOver,       // another poller took the perch over
  Interrupted,     // the interrupt descriptor; the perch is stopped
  GaveUp,          // the host kept ending; the perch is stopped and the Self told
  AlreadyRunning,  // another runner holds the perch
};

struct RunnerOutcome {
  RunnerEnd end;
  std::string why = "";
  std::optional<std::int64_t> other_runner = std::nullopt;  // AlreadyRunning: its pid
};

// Runs the Psyche of settings.self_id until one of RunnerEnd. Throws pelk::Error when it cannot
// start at all (the Self has no perch, a template that cannot be used, a host that cannot be
// started or ends at once); the Psyche's perch is then not left alive.
RunnerOutcome run_psyche(const Store& store, const RunnerSettings& settings);

}  // namespace pelk::live
