// What the runner keeps in the Psyche's perch (live/state.json), written after every change: its
// timers, so that a runner started again keeps them; what it spent, so that its limits hold
// across runners; and what `pelk live status`, `pelk list` and `pelk doctor` show (turns, cost,
// limits, last save, the host). A Psyche that signed off leaves its state for status to show; the
// next runner of that Self starts afresh from it, but for what was spent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/limits.h"
#include "live/pulses.h"

namespace pelk::live {

struct SaveSeen {
  std::string time;  // when the runner saw the save file change (RFC 3339)
  std::uint64_t bytes = 0;
};

struct TurnUnderWay {
  std::string from;
  std::string message_id;
  std::string since;
};

struct RunnerState {
  std::string self_id;
  std::string psyche_id;
  std::int64_t runner_pid = 0;
  std::optional<std::int64_t> host_pid;
  std::string host_command;
  std::int64_t period_seconds = 0;
  std::string project_key;
  std::string project_dir;
  std::string started;
  std::uint64_t turns = 0;
  std::optional<std::string> last_turn;
  double cost_usd = 0;
  // The limits in force, and the spending of the last day that counts against them.
  Limits limits;
  std::vector<SpendMinute> spend;
  double last_turn_cost_usd = 0;  // what the next turn is expected to cost
  std::uint64_t context_bound_tokens = 0;
  std::optional<std::uint64_t> context_tokens;  // of the last turn, as the host reported it
  std::int64_t session = 0;                     // the host session of this runner, from 1
  bool news_since_pulse = false;                // a message reached the Psyche since its last [PULSE]
  std::optional<SaveSeen> last_save;
  std::optional<TurnUnderWay> turn;
  PulseState pulses;
  std::vector<WallTime> restarts;    // of the host, by this runner
  std::optional<std::string> ended;  // how the last runner ended, once it has
  bool signed_off = false;
};

std::string dump_state(const RunnerState& state);
// Throws pelk::Error (Failure) saying what is wrong.
RunnerState parse_state(std::string_view text);

}  // namespace pelk::live
