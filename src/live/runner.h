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
// - A host that ends is started again after a back-off, at most 3 times in 10 minutes; then the
//   perch is stopped and the Self told. A model service error ends the turn without deliveries;
//   the message waits for the next pulse.
// - After the turn for the Self's [INIT_SIGNOFF] the host session ends and so does the runner;
//   a Self whose perch is gone or dead for longer than two periods is signed off the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // A turn without a result this long means a host that hangs: it is ended and started again.
  std::chrono::seconds turn_limit{std::chrono::minutes(10)};
  // The waits before the host is started again, one per restart within the window.
  std::vector<std::chrono::milliseconds> backoff = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(4)};
  std::chrono::seconds restart_window{std::chrono::minutes(10)};
  // Where the log is printed as well (live run), a line at a time; none: the log file alone.
  std::function<void(std::string_view)> console;
  // The runner ends when this descriptor (a signalfd) becomes readable; -1: never.
  int interrupt_fd = -1;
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
