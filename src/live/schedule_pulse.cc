/*
 * Reads the first line of a message body as a request for a later pulse. A body that does not open
 * with kScheduleMarker gives nullopt; otherwise a request comes back even when its time is
 * unusable, with in_seconds empty and the reason in problem. parse_schedule_pulse splits the line
 * into words and leaves the time to seconds_of and the note's length to cut.
 */
#include "live/schedule_pulse.h"

#include <algorithm>
#include <charconv>

#include "text/utf8.h"

namespace pelk::live {

namespace {

// `text` cut to at most `limit` bytes, never inside a character.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(text::utf8_cut(text, limit));
  return text + "...";
}

// Sets `problem` exactly when it returns nullopt. Zero is accepted.
std::optional<std::int64_t> seconds_of(std::string_view value, std::optional<std::string>& problem) {
  const std::string shown = "in=" + std::string(value.substr(0, 40));
  if (value.starts_with('-') && value.size() > 1) {
    problem = shown + " is negative; a pulse can only be scheduled ahead";
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars moves `end` past all the digits even on overflow, so a number too big for 64 bits
  // gets through here and is reported below as too long, while "12x" stops at the x.
  if (value.empty() || end != value.data() + value.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    problem = shown + " is not a whole number of seconds";
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range || seconds > kMaxPulseDelaySeconds) {
    problem = shown + " is more than " + std::to_string(kMaxPulseDelaySeconds) + " seconds (a week)";
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

std::optional<PulseRequest> parse_schedule_pulse(std::string_view body) {
  if (!body.starts_with(kScheduleMarker)) return std::nullopt;
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view rest = line.substr(kScheduleMarker.size());
  PulseRequest request;
  std::optional<std::string_view> in;
  // Words up to note=, which takes the rest of the line.
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    if (rest.starts_with("note=")) {
      std::string_view note = rest.substr(5);
      const std::size_t first = note.find_first_not_of(" \t");
      note = first == std::string_view::npos ? std::string_view()
                                             : note.substr(first, note.find_last_not_of(" \t") + 1 - first);
      request.note = cut(text::lossy_utf8(note), kMaxPulseNote);
      break;
    }
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    // The first in= counts; a later one is skipped like any unknown word.
    if (rest.starts_with("in=") && !in) in = rest.substr(3, end - 3);
    rest.remove_prefix(end);
  }
  if (!in) {
    request.problem = "no in=<seconds> before note=";
  } else {
    request.in_seconds = seconds_of(*in, request.problem);
  }
  return request;
}

}  // namespace pelk::live
