// What the runner keeps in the Psyche's perch (live/state.json), written after every change: its
// timers, so that a runner started again keeps them, and what `pelk live status` shows (turns,
// cost, last save, the host). A Psyche that signed off leaves its state for status to show; the
// next runner of that Self starts afresh from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
