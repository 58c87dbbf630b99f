// The state of one running case that its own thread reaches: cancel hooks and kept scratch.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace harness {

struct CaseContext {
  std::mutex mu;
  std::map<std::size_t, std::function<void()>> hooks;
  std::size_t next_id = 1;
  bool cancelled = false;
  bool keep_on_failure = false;
  // Scratch left to the runner by KeepOnFailure::release(): path and removal.
  std::vector<std::pair<std::string, std::function<void()>>> undecided;
  std::vector<std::string> kept;
};

// Set by the worker around the case's function.
class CurrentCase {
 public:
  explicit CurrentCase(CaseContext* context);
  ~CurrentCase();
  CurrentCase(const CurrentCase&) = delete;
  CurrentCase& operator=(const CurrentCase&) = delete;
};

// Runs the case's hooks (from the watchdog); returns what they threw, if anything.
std::string cancel(CaseContext& context);

// Decides on the scratch left to the runner as the case ends: removed if the case passed (and
// was not cancelled), else kept. Returns all that the case has kept.
std::vector<std::string> settle_scratch(CaseContext& context, bool passed);

}  // namespace harness
