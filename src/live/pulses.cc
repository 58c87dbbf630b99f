/*
 * Keeps the periodic time and the list of scheduled pulses, and decides from the time passed in
 * what is due. arm adds to the list, take_due removes from it, and next_due and take_passive_block
 * read what is left. They rely on the list staying sorted by due time, which arm sees to.
 */
#include "live/pulses.h"

#include <algorithm>

namespace pelk::live {

Pulses Pulses::starting(std::chrono::seconds period, WallTime now) {
  PulseState state;
  state.next_periodic = now + period;
  return Pulses(period, std::move(state));
}

bool Pulses::arm(WallTime now, std::int64_t in_seconds, std::string note, const std::string& message_id,
                 std::string& refused) {
  std::vector<std::string>& armed = state_.armed_messages;
  // Looked up before the count, so a repeat gets this reason even when the list is full. A refused
  // message is not remembered and may arm its timer later.
  if (std::find(armed.begin(), armed.end(), message_id) != armed.end()) {
    refused = "its timer was armed when it was handed out before";
    return false;
  }
  if (state_.scheduled.size() >= kMaxScheduled) {
    refused = std::to_string(kMaxScheduled) + " scheduled pulses are outstanding already";
    return false;
  }
  ScheduledPulse pulse{now + std::chrono::seconds(in_seconds), std::move(note), message_id};
  // After those due at the same time: pulses asked for alike fire in the order asked.
  auto at = std::upper_bound(state_.scheduled.begin(), state_.scheduled.end(), pulse.due,
                             [](WallTime due, const ScheduledPulse& p) { return due < p.due; });
  state_.scheduled.insert(at, std::move(pulse));
  armed.push_back(message_id);
  // The 65th id pushes out the oldest one; a repeat of that message would arm a timer again.
  if (armed.size() > kArmedRemembered) armed.erase(armed.begin());
  return true;
}

DuePulses Pulses::take_due(WallTime now) {
  DuePulses due;
  if (now >= state_.next_periodic) {
    due.periodic = true;
    // Counts on from the time it was due, so a late call does not shift the rhythm: due at 300 and
    // asked at 310, the next is 600.
    state_.next_periodic += period_;
    // After a long gap one step is not enough: due at 300 with a period of 300 and asked at 3600,
    // 600 has passed too, so the next is 3900.
    if (state_.next_periodic <= now) state_.next_periodic = now + period_;
  }
  std::vector<ScheduledPulse>& scheduled = state_.scheduled;
  // The list is sorted, so all before the first later pulse are due, one due exactly at `now`
  // included.
  auto first_later =
      std::find_if(scheduled.begin(), scheduled.end(), [now](const ScheduledPulse& p) { return p.due > now; });
  due.scheduled.assign(std::make_move_iterator(scheduled.begin()), std::make_move_iterator(first_later));
  // The strings of these entries were moved out above, so they must leave the list before anything
  // reads it.
  scheduled.erase(scheduled.begin(), first_later);
  if (!due.scheduled.empty() && scheduled.empty()) state_.empty_block_owed = true;
  return due;
}

WallTime Pulses::next_due() const {
  WallTime next = state_.next_periodic;
  if (!state_.scheduled.empty()) next = std::min(next, state_.scheduled.front().due);
  return next;
}

std::optional<std::string> Pulses::take_passive_block(WallTime now) {
  if (!state_.scheduled.empty()) {
    // A timer armed since the last one fired makes the empty block pointless; the list says more.
    state_.empty_block_owed = false;
    return outstanding_pulses_block(state_.scheduled, now);
  }
  if (!state_.empty_block_owed) return std::nullopt;
  state_.empty_block_owed = false;
  return outstanding_pulses_block({}, now);
}

std::string outstanding_pulses_block(const std::vector<ScheduledPulse>& outstanding, WallTime now) {
  std::string block = "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n";
  for (const ScheduledPulse& pulse : outstanding) {
    block += "- due_in=" + std::to_string(seconds_until(pulse.due, now)) + "s note=" + pulse.note + "\n";
  }
  return block + "[/PASSIVE_CONTEXT]\n";
}

}  // namespace pelk::live
