// What a Psyche may spend: dollars an hour and a day (the cost the agent host reports) and turns
// an hour, from the state root's live.json unless `live start` or `pelk live budget` says
// otherwise; what it spent, a minute at a time over the last day, kept in the runner's state;
// and whether a limit holds it now, and until when.
//
// The windows slide: "an hour" is the last 60 minutes and "a day" the last 24 hours, counted in
// whole minutes (a turn counts until the end of its minute plus the window), so that no 24 hours
// hold more than a day's limit, whatever time of day they start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/pulses.h"
#include "store/state_root.h"

namespace pelk::live {

// 0 means no limit.
struct Limits {
  double budget_hour_usd = 1.0;
  double budget_day_usd = 4.0;
  std::uint64_t turns_hour = 60;
  bool operator==(const Limits&) const = default;
};

// A state root's settings of live mode: live.json beside pelkery/, every member optional.
//   {"budget_hour_usd": 1, "budget_day_usd": 4, "turns_hour": 60, "context_bound_tokens": 60000}
struct LiveSettings {
  Limits limits;
  // A host session whose last turn's context (input, cache creation and cache read tokens) is
  // larger than this is ended after a turn, and a new one started from the save; 0: never.
  std::uint64_t context_bound_tokens = 60000;
};
fs::path live_settings_file(const StateRoot& root);
// The defaults where the file is missing. Throws pelk::Error naming the file and what is wrong
// (not JSON, a member it does not know, a value that is no number of its kind).
LiveSettings read_live_settings(const StateRoot& root);
// Limits as JSON members (budget_hour_usd, ...), as live.json and the runner's state have them;
// parse_limits and limits_from throw pelk::Error naming `where`.
nlohmann::ordered_json limits_json(const Limits& limits);
std::string dump_limits(const Limits& limits);
Limits parse_limits(std::string_view json, const std::string& where);
Limits limits_from(const nlohmann::ordered_json& json, const std::string& where);

// The turns of one minute (minutes since the epoch) and what they cost.
struct SpendMinute {
  std::int64_t minute = 0;
  double usd = 0;
  std::uint64_t turns = 0;
  bool operator==(const SpendMinute&) const = default;
};

// Counts a turn that cost `usd`, at `now`; minutes no window counts any more are dropped.
void count_turn(std::vector<SpendMinute>& spend, WallTime now, double usd);

struct Spent {
  double hour_usd = 0;
  double day_usd = 0;
  std::uint64_t hour_turns = 0;
};
Spent spent_at(const std::vector<SpendMinute>& spend, WallTime now);

enum class LimitKind { BudgetHour, BudgetDay, TurnsHour };

struct Hold {
  LimitKind limit;
  WallTime until;  // when a turn may go again, if nothing more is spent meanwhile
};

// The limit that holds the Psyche at `now`, if one does. A turn goes only while the turns of the
// last hour are fewer than their limit, and while what a window spent and `next_cost` (what a
// turn is expected to cost: the last one's) stay within its limit, so that turns of about the same
// cost never pass it; with nothing spent in a window, one always goes. When more than one limit
// holds: the one that holds longest.
std::optional<Hold> holding(const Limits& limits, const std::vector<SpendMinute>& spend, double next_cost,
                            WallTime now);

// How much of each limit is used at `now`, as a fraction (limits of 0 left out).
struct LimitUse {
  LimitKind limit;
  double used = 0;
  double allowed = 0;
  double fraction() const { return used / allowed; }
};
std::vector<LimitUse> limit_uses(const Limits& limits, const Spent& spent);

// "1.00", "0.50", "0.000064": dollars with at least two decimals and no more than they need.
std::string usd_text(double usd);
// "$1.00 an hour, $4.00 a day, 60 turns an hour" (a limit of 0: "no ... limit").
std::string limits_text(const Limits& limits);
// "budget_hour": the limit's name in JSON.
const char* limit_name(LimitKind limit);
// "--budget-hour": the option that sets it.
const char* limit_option(LimitKind limit);
// "its spending limit of $1.00 an hour": what the limit is, for a person.
std::string limit_text(LimitKind limit, const Limits& limits);
// "$0.98 spent in the last hour": what counts against it at `now`.
std::string spent_text(LimitKind limit, const Spent& spent);

}  // namespace pelk::live
