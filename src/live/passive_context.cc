#include "passive_context.h"

namespace pelk::live {

std::string outstanding_pulses_block(const std::vector<ScheduledPulse>& outstanding, WallTime now) {
  std::string block = "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n";
  for (const ScheduledPulse& pulse : outstanding) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(pulse.due - now).count();
    block += "- due_in=" + std::to_string(left > 0 ? left : 0) + "s note=" + pulse.note + "\n";
  }
  return block + "[/PASSIVE_CONTEXT]\n";
}

}  // namespace pelk::live
