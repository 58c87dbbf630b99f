// A Self asks its Psyche to be reminded later with a message whose first line is
//   [SCHEDULE_PULSE] in=<seconds> note=<text>
// (in= first; note= takes the rest of the line). The runner arms a timer from it; the message
// itself still goes to the Psyche, which keeps the note even when the timer cannot be armed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::live {

inline constexpr std::string_view kScheduleMarker = "[SCHEDULE_PULSE]";
// The longest wait a timer takes: a week. A Psyche lives as long as one live session.
inline constexpr std::int64_t kMaxPulseDelaySeconds = 7 * 24 * 3600;
// A note longer than this is cut (at a character's boundary): it goes into every passive block.
inline constexpr std::size_t kMaxPulseNote = 500;

struct PulseRequest {
  std::optional<std::int64_t> in_seconds;  // set when in= is usable
  std::string note;                        // valid UTF-8, one line
  std::optional<std::string> problem;      // why no timer can be armed
};

// The request of a body whose first line starts with [SCHEDULE_PULSE]; std::nullopt for any other.
std::optional<PulseRequest> parse_schedule_pulse(std::string_view body);

}  // namespace pelk::live
