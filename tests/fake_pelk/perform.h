// Carrying out the rule that matched: the stand-in's side of a scenario.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fake_pelk/scenario.h"

namespace fake_pelk {

struct Context {
  std::string pelk_location;         // run by `real`
  std::vector<std::string> args;     // the command line, without the program
  std::filesystem::path home;        // $HOME
  std::filesystem::path state_root;  // $QEV_HOME
};

// Where a path of the scenario leads; throws ScenarioError when $HOME or $QEV_HOME is unset.
std::filesystem::path resolve(const StatePath& path, const Context& context);

// `lacks` holds for a file that cannot be read; `has` does not.
bool holds(const Condition& condition, const Context& context);

// Runs the actions in order and ends the process: with the code of `exit` or by the signal of
// `kill`, else with the status that `real` gave, else with 0. Output that `real` produced is
// held (so that `replace`, `drop` and `move` can alter it) and written at `flush`, `exit`,
// `kill`, `hang` or the end of the rule. Anything that cannot be done ends the process with
// "fake_pelk: ..." on stderr and exit code 125.
[[noreturn]] void perform(const Rule& rule, const Context& context);

}  // namespace fake_pelk
