// The runner's log: one line per thing that happened, with its time, in the Psyche's perch (kept
// to about a megabyte: the older half goes to log.1), and printed as it happens by `live run`.
#pragma once

#include <functional>
#include <string_view>

#include "live/psyche.h"

namespace pelk::live {

class RunnerLog {
 public:
  // Each line goes to `console` as well, when there is one.
  RunnerLog(StateRoot root, LiveFiles files, std::function<void(std::string_view)> console);

  void operator()(std::string_view line);

  static constexpr std::size_t kRotateAt = 1 << 20;

 private:
  void open();
  StateRoot root_;
  LiveFiles files_;
  std::function<void(std::string_view)> console_;
  UniqueFd file_;
  std::size_t size_ = 0;
};

}  // namespace pelk::live
