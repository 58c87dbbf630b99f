// Passive context: a block the runner puts in front of a message, for the Psyche's awareness
// only. The one kind is OUTSTANDING_PULSES: the scheduled pulses not yet fired, soonest first.
#pragma once

#include <string>
#include <vector>

#include "live/pulses.h"

namespace pelk::live {

// [PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]
// - due_in=<seconds>s note=<text>
// [/PASSIVE_CONTEXT]
// Empty when nothing is outstanding. Seconds are rounded up, never below 0.
std::string outstanding_pulses_block(const std::vector<ScheduledPulse>& outstanding, WallTime now);

}  // namespace pelk::live
