#include "live/clock.h"

#include <algorithm>
#include <ctime>

namespace pelk::live {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall() const override { return wall_now(); }
  Steady::time_point steady() const override { return Steady::now(); }
  void wait(std::chrono::milliseconds up_to, const std::function<bool(std::chrono::milliseconds)>& watch) override {
    watch(std::max(up_to, std::chrono::milliseconds(0)));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::string utc_text(WallTime time) {
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace pelk::live
