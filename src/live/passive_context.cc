/*
 * Renders the pulses in the order given, one line each between an opening and a closing tag; an
 * empty list leaves just the two tags.
 */
#include "live/passive_context.h"

namespace pelk::live {

std::string outstanding_pulses_block(const std::vector<ScheduledPulse>& outstanding, WallTime now) {
  std::string block = "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n";
  for (const ScheduledPulse& pulse : outstanding) {
    block += "- due_in=" + std::to_string(seconds_until(pulse.due, now)) + "s note=" + pulse.note + "\n";
  }
  return block + "[/PASSIVE_CONTEXT]\n";
}

}  // namespace pelk::live
