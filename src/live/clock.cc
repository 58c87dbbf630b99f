/*
 * Provides the process's one real clock, which passes each wait on to the caller's watch function
 * to block in.
 */
#include "live/clock.h"

#include <algorithm>

namespace pelk::live {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall() const override { return wall_now(); }
  Steady::time_point steady() const override { return Steady::now(); }
  void wait(std::chrono::milliseconds up_to, const std::function<bool(std::chrono::milliseconds)>& watch) override {
    // A negative wait becomes 0, because poll takes a negative timeout as no limit.
    watch(std::max(up_to, std::chrono::milliseconds(0)));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace pelk::live
