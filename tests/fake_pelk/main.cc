// fake_pelk: a stand-in for pelk that behaves as the scenario in $FAKE_PELK_SCENARIO says,
// so that native_pelk can be shown to catch the faults of a pelk. Without a scenario, or for a
// command that no rule matches, it is the real pelk (it executes it in its place).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "fake_pelk/pelk_location.h"
#include "fake_pelk/perform.h"
#include "fake_pelk/scenario.h"
#include "testkit/read_file.h"

namespace {

[[noreturn]] void broken_scenario(const std::string& path, const std::string& message) {
  std::string line = "fake_pelk: scenario " + path + ": " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(125);
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  fake_pelk::Context context{fake_pelk::kPelkLocation, std::vector<std::string>(argv + 1, argv + argc),
                             env_or_empty("HOME"), env_or_empty("QEV_HOME")};
  const fake_pelk::Rule be_real{"*", {}, {fake_pelk::action::Exec{}}, 0};
  std::string path = env_or_empty("FAKE_PELK_SCENARIO");
  if (path.empty()) fake_pelk::perform(be_real, context);

  // A stand-in told to hang must not outlive whoever started it.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 125;

  std::string text;
  try {
    text = testkit::read_file(path);
  } catch (const std::system_error& e) {
    broken_scenario(path, "cannot read it: " + e.code().message());
  }

  try {
    fake_pelk::Scenario scenario = fake_pelk::parse_scenario(text);
    const fake_pelk::Rule* rule = fake_pelk::select_rule(
        scenario, context.args, [&context](const fake_pelk::Condition& c) { return fake_pelk::holds(c, context); });
    fake_pelk::perform(rule != nullptr ? *rule : be_real, context);
  } catch (const fake_pelk::ScenarioError& e) {
    broken_scenario(path, e.what());
  }
}
