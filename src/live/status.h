// A Psyche as the commands show it: `pelk live status` (for a person on standard error, or one
// JSON object), `pelk live budget`, and the spending that `pelk list` and `pelk doctor` show, all
// read from the runner's state (live/state.json) and whether a runner holds the perch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "live/limits.h"
#include "live/runner_state.h"
#include "store/perch.h"

namespace pelk::live {

struct PsycheStatus {
  std::string self_id;
  std::string psyche_id;
  std::optional<Perch> perch;
  std::optional<std::int64_t> runner;  // its pid, while one runs
  std::optional<RunnerState> state;
  std::string unreadable;  // why the state could not be read
};

// Throws pelk::Error only for a self id too long to have a Psyche.
PsycheStatus read_status(const Store& store, const std::string& self_id);

// The runner's state in a Psyche's perch; std::nullopt when it has none. Throws pelk::Error when
// it cannot be read.
std::optional<RunnerState> read_runner_state(const Perch& psyche);

// For a person: several lines, ending in a line feed.
std::string status_text(const PsycheStatus& status, WallTime now);
// For a script: one JSON object and a line feed.
std::string status_json(const PsycheStatus& status, WallTime now);

// What was spent against the limits at `now`, and the limit that holds the Psyche, if one does
// and it runs: {"limits": {...}, "spent_hour_usd", "spent_day_usd", "turns_hour", "held": null |
// {"limit", "until"}}.
nlohmann::ordered_json spend_json(const RunnerState& state, bool running, WallTime now);
// The same on one line: "spent_hour_usd=0.12 spent_day_usd=0.50 turns_hour=3
// limits=1.00/h,4.00/d,60turns/h[ held=budget_hour,until=<time>]".
std::string spend_fields(const RunnerState& state, bool running, WallTime now);
// "$0.12 of $1.00 in the last hour, $0.50 of $4.00 in the last 24 hours, 3 of 60 turns in the last
// hour", for a person.
std::string spend_text(const RunnerState& state, WallTime now);
// "its spending limit of $1.00 an hour is reached ($1.02 spent in the last hour) until
// 2026-01-01T10:05:00Z", when a limit holds the Psyche at `now`.
std::optional<std::string> hold_text(const RunnerState& state, WallTime now);

}  // namespace pelk::live
