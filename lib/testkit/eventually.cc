/*
 * Polls a predicate against a steady-clock deadline, asking before it looks at the clock, so even
 * a zero limit gets one ask.
 */
#include "testkit/eventually.h"

#include <algorithm>
#include <thread>

namespace testkit {

bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // The last sleep is cut to the time left, which puts the final ask at the deadline.
    std::this_thread::sleep_for(std::min(every, end - now));
  }
}

}  // namespace testkit
