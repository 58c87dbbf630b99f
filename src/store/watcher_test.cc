#include "watcher.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

namespace pelk {
namespace {

using namespace std::chrono_literals;
using Clock = LinePace::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(LinePace, ABurstGoesAtOnceThenOneLineAnInterval) {
  LinePace pace(3, 1000ms, t0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pace.next(t0), t0) << "line " << i + 1;
    pace.went(t0);
  }
  EXPECT_EQ(pace.next(t0), t0 + 1000ms);
  pace.went(t0 + 1000ms);
  EXPECT_EQ(pace.next(t0 + 1000ms), t0 + 2000ms);
  EXPECT_EQ(pace.next(t0 + 5000ms), t0 + 5000ms) << "a line that comes late goes at once";
}

TEST(LinePace, QuietTimeGivesBackTheBurstAndNoMore) {
  LinePace pace(3, 1000ms, t0);
  for (int i = 0; i < 3; ++i) pace.went(t0);
  const Clock::time_point later = t0 + 60s;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pace.next(later), later) << "line " << i + 1;
    pace.went(later);
  }
  EXPECT_EQ(pace.next(later), later + 1000ms);
}

// The host passes a Monitor's first 10 events, then one every 2 s (a bucket of 10 that fills by
// one every 2 s), and an event comes up to 300 ms after its line. A watcher that writes whenever
// the pace lets it, for ten minutes, never finds that bucket empty.
TEST(LinePace, TheWatchersPaceStaysWithinTheHostsLimit) {
  const WatchOptions options;
  LinePace pace(options.burst, options.pace, t0);
  double tokens = 10;
  Clock::time_point last = t0;
  Clock::time_point line = t0;
  for (int i = 0; line < t0 + 10min; ++i) {
    line = pace.next(line);
    pace.went(line);
    const Clock::time_point event = line + (i % 2 == 0 ? 300ms : 0ms);
    if (event > last) tokens = std::min(10.0, tokens + std::chrono::duration<double>(event - last).count() / 2.0);
    last = std::max(last, event);
    ASSERT_GE(tokens, 1.0) << "the host would drop line " << i + 1;
    tokens -= 1;
  }
}

}  // namespace
}  // namespace pelk
