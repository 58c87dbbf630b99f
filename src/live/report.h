// The Psyches as `pelk doctor` reports them: one near a limit (80 % of it used), one that a limit
// holds while messages may wait, and a runner that still runs for a Self whose perch is gone or
// dead (it signs off after two periods; until then it may spend).
#pragma once

#include <cstddef>
#include <string>

#include "live/pulses.h"
#include "store/perch.h"

namespace pelk::live {

struct PsycheReport {
  std::string text;          // lines for a person; "" when there is nothing to say
  std::size_t problems = 0;  // the paused ones and those whose Self is gone
};

// Looks at each running Psyche (a top-level perch "<self_id>-psyche" whose runner holds it): its
// runner's state, and its Self's perch.
PsycheReport report_psyches(const Store& store, WallTime now);

}  // namespace pelk::live
