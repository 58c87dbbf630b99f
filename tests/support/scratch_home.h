// What every tier that runs the built pelk shares: a throw-away home with its state root, pelk
// pointed at it with one environment, and a poller started and waited for.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.h"
#include "testkit/scratch_dir.h"

namespace pelk::testing {

namespace fs = std::filesystem;

// What a shell inside a session of the agent host or of pelk carries. A test that inherited one
// would act for the developer's own session, or find its perch, instead of starting clean.
inline constexpr const char* kSessionVariables[] = {
    "PELK_SESSION_ID",
    "PELK_PARENT_ID",
    "PELK_PERCH",
    "CLAUDE_PID",
    "CLAUDE_ENV_FILE",
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_SESSION_ATTENDED",
};

// The state root that pelk uses in `home`.
fs::path state_root(const fs::path& home);

// `command` without the caller's session: every kSessionVariables removed. For what runs pelk in a
// home of its own (the suite, under the fault tier).
process::Command& without_session(process::Command& command);

// `command` pointed at `home`: HOME and QEV_HOME set, every kSessionVariables removed. A tier
// that needs more (the host's PATH) adds it to the command this returns.
process::Command& at_home(process::Command& command, const fs::path& home);

// The pelk `program` pointed at `home`.
process::Command pelk_at(const fs::path& home, const std::string& program = PELK_LOCATION);

// A throw-away directory holding a home (its state root not made yet) and, beside the home, room
// for what a test keeps outside it (a project, a script, a benchmark's floor).
class ScratchHome {
 public:
  // The directory is <prefix>.XXXXXX below the system's temporary directory; pelk() runs `pelk`.
  explicit ScratchHome(std::string_view prefix = "pelk_home", std::string pelk = PELK_LOCATION);

  const fs::path& home() const { return home_; }
  fs::path root() const { return state_root(home_); }
  fs::path pelkery() const { return root() / "pelkery"; }
  fs::path perch(const std::string& id) const { return pelkery() / id; }
  fs::path beside(const std::string& name) const { return dir_.path() / name; }

  process::Command pelk(const std::vector<std::string>& args = {}) const;
  process::Output run(const std::vector<std::string>& args, std::string input = "") const;

 private:
  testkit::ScratchDir dir_;
  fs::path home_;
  std::string pelk_;
};

struct StartedPoller {
  process::Child child;     // its standard output still to be taken
  process::Fd errors;       // the read end of its standard error
  std::string errors_read;  // what was read there: up to the READY line, perhaps a little beyond
};

// `command`, a pelk that sets perch `id` up and listens there (poll or watch with --setup, its
// arguments and environment as the caller made them), started and returned once it says
// READY:<id>, as start_poller below.
StartedPoller start_listener(process::Command command, const std::string& id,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

// `pelk poll <id> --setup` with `more` options, started at `home` and returned once it watches its
// inbox (READY:<id> on standard error): from then on no message sent to the perch is missed.
// Standard input is /dev/null and standard output a pipe for the caller. Standard error stays a
// pipe that the caller may read on or leave (the poller writes there only at its end and on
// errors): closed, it would fail those writes. Throws std::runtime_error, the poller killed, when
// the poller ends or has not said READY within `limit`.
StartedPoller start_poller(const ScratchHome& home, const std::string& id, const std::vector<std::string>& more = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace pelk::testing
