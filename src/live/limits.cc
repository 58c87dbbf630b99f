/*
 * Reads the limits on a Psyche's spending, keeps its spending in per-minute buckets and works out
 * whether another turn may go. count_turn() adds to a list that the caller owns, and spent_at()
 * and holding() evaluate that list at a given time without changing it. They share counts_until(),
 * so a bucket leaves a total and stops holding a turn at the same instant. holding() relies on the
 * buckets being in ascending order, which count_turn() keeps. The rest turns limits into JSON or
 * into text for people.
 */
#include "live/limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "store/error.h"
#include "store/files.h"

namespace pelk::live {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;

std::int64_t ms_of(WallTime t) { return t.time_since_epoch().count(); }

// What each limit is called, where it is set and over how long a window it counts.
struct LimitFacts {
  LimitKind kind;
  const char* name;
  const char* option;
  std::int64_t window_ms;
};
// facts() uses the enumerator's value as the index, so the entries must stand in the order of
// LimitKind.
constexpr LimitFacts kLimitFacts[] = {
    {LimitKind::BudgetHour, "budget_hour", "--budget-hour", kHourMs},
    {LimitKind::BudgetDay, "budget_day", "--budget-day", kDayMs},
    {LimitKind::TurnsHour, "turns_hour", "--turns-hour", kHourMs},
};

static_assert(kLimitFacts[static_cast<std::size_t>(LimitKind::TurnsHour)].kind == LimitKind::TurnsHour);

const LimitFacts& facts(LimitKind limit) { return kLimitFacts[static_cast<std::size_t>(limit)]; }

// The limit's value (0: none), in its own unit.
double allowed_by(const Limits& limits, LimitKind limit) {
  switch (limit) {
    case LimitKind::BudgetHour:
      return limits.budget_hour_usd;
    case LimitKind::BudgetDay:
      return limits.budget_day_usd;
    case LimitKind::TurnsHour:
      return static_cast<double>(limits.turns_hour);
  }
  return 0;
}

// What counts against the limit, in the same unit.
double used_of(const Spent& spent, LimitKind limit) {
  switch (limit) {
    case LimitKind::BudgetHour:
      return spent.hour_usd;
    case LimitKind::BudgetDay:
      return spent.day_usd;
    case LimitKind::TurnsHour:
      return static_cast<double>(spent.hour_turns);
  }
  return 0;
}

// When a minute's turns stop counting in a window of `window_ms`.
std::int64_t counts_until(const SpendMinute& m, std::int64_t window_ms) {
  // The window starts at the end of the minute, since the bucket no longer knows when in it a turn
  // came. A turn at 08:00:10 lies in the minute ending 08:01 and so counts for an hour's window
  // until 09:01. The result is exclusive: at that instant the minute no longer counts.
  return (m.minute + 1) * kMinuteMs + window_ms;
}

// Reads a member that must be present, as the callers check with contains(). With `whole`, the
// JSON type decides and not the value: 60 passes, while 60.0 is a floating-point number and is
// refused.
double number_member(const Json& j, const char* key, bool whole, const std::string& where) {
  const Json& value = j.at(key);
  const bool fits =
      value.is_number() && value.get<double>() >= 0 && std::isfinite(value.get<double>()) &&
      (!whole || value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0));
  if (!fits) {
    throw failure(where + ": " + key + " must be " + (whole ? "a whole number" : "a number of dollars") +
                  " of 0 or more (0: no limit), not " + value.dump());
  }
  return value.get<double>();
}

// Overwrites only the members that are present, so the others keep what `limits` held before, here
// the defaults. Names it does not know are passed over; read_live_settings() refuses those itself.
void read_limit_members(const Json& j, Limits& limits, const std::string& where) {
  if (j.contains("budget_hour_usd")) limits.budget_hour_usd = number_member(j, "budget_hour_usd", false, where);
  if (j.contains("budget_day_usd")) limits.budget_day_usd = number_member(j, "budget_day_usd", false, where);
  if (j.contains("turns_hour"))
    limits.turns_hour = static_cast<std::uint64_t>(number_member(j, "turns_hour", true, where));
}

// Hands back the reference it was given, so that a caller can check and use the value in one
// expression.
const Json& object(const Json& j, const std::string& where) {
  if (j.is_discarded() || !j.is_object()) throw failure(where + " is not a JSON object");
  return j;
}

Json parse_object(std::string_view text, const std::string& where) {
  // With exceptions off, malformed text gives a discarded value, which object() then reports under
  // the name in `where`.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  object(j, where);
  return j;
}

// What counts against `limit` from each minute of `counted` on: rest[i] for minutes i..end, so
// that rest[end] is exactly 0.
std::vector<double> rest_from(LimitKind limit, const std::vector<SpendMinute>& counted) {
  // Added up from the newest minute back rather than by subtracting from a total: rounding could
  // leave a tiny remainder above 0, and holding() treats anything above 0 as spending. Costs of
  // 0.3, 0.3 and 0.5 give 1.1, 0.8, 0.5 and 0.
  std::vector<double> rest(counted.size() + 1, 0.0);
  for (std::size_t i = counted.size(); i-- > 0;)
    rest[i] = rest[i + 1] + (limit == LimitKind::TurnsHour ? static_cast<double>(counted[i].turns) : counted[i].usd);
  return rest;
}

std::string turns_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " turn" : " turns"); }

}  // namespace

fs::path live_settings_file(const StateRoot& root) { return root.path() / "live.json"; }

LiveSettings read_live_settings(const StateRoot& root) {
  const fs::path file = live_settings_file(root);
  LiveSettings settings;
  std::optional<std::string> text = read_file(file);
  // Only a missing file gives the defaults; an empty one is not a JSON object and throws.
  if (!text) return settings;
  const std::string where = file.string();
  const Json j = parse_object(*text, where);
  for (const auto& [key, value] : j.items()) {
    // A misspelt name would otherwise leave the default limit in force without a word.
    if (key != "budget_hour_usd" && key != "budget_day_usd" && key != "turns_hour" && key != "context_bound_tokens") {
      throw failure(where + ": unknown member '" + key +
                    "' (known: budget_hour_usd, budget_day_usd, turns_hour, context_bound_tokens)");
    }
  }
  read_limit_members(j, settings.limits, where);
  if (j.contains("context_bound_tokens")) {
    settings.context_bound_tokens = static_cast<std::uint64_t>(number_member(j, "context_bound_tokens", true, where));
  }
  return settings;
}

Json limits_json(const Limits& limits) {
  return Json{{"budget_hour_usd", limits.budget_hour_usd},
              {"budget_day_usd", limits.budget_day_usd},
              {"turns_hour", limits.turns_hour}};
}

std::string dump_limits(const Limits& limits) { return limits_json(limits).dump(); }

Limits parse_limits(std::string_view json, const std::string& where) {
  return limits_from(parse_object(json, where), where);
}

Limits limits_from(const Json& json, const std::string& where) {
  Limits limits;
  read_limit_members(object(json, where), limits, where);
  return limits;
}

void count_turn(std::vector<SpendMinute>& spend, WallTime now, double usd) {
  const std::int64_t minute = ms_of(now) / kMinuteMs;
  // The day is the longest window, so a minute that has left it counts nowhere. Dropping such
  // minutes here bounds the list to about a day's worth.
  std::erase_if(spend, [&](const SpendMinute& m) { return counts_until(m, kDayMs) <= ms_of(now); });
  // `>=` rather than `==`: if the clock has gone back, the turn joins the newest bucket, and the
  // list stays in ascending order.
  if (!spend.empty() && spend.back().minute >= minute) {
    spend.back().usd += usd;
    ++spend.back().turns;
  } else {
    spend.push_back({minute, usd, 1});
  }
}

// Checks the windows itself, because old minutes are removed only when a turn is counted and may
// still be in the list.
Spent spent_at(const std::vector<SpendMinute>& spend, WallTime now) {
  Spent spent;
  for (const SpendMinute& m : spend) {
    if (counts_until(m, kDayMs) > ms_of(now)) spent.day_usd += m.usd;
    if (counts_until(m, kHourMs) > ms_of(now)) {
      spent.hour_usd += m.usd;
      spent.hour_turns += m.turns;
    }
  }
  return spent;
}

// For each limit that is set, finds the earliest moment when enough old minutes have left its
// window, and keeps the latest of these. With 0.3, 0.3 and 0.5 spent in minutes 0, 5 and 10, a
// limit of 1.0 and a next cost of 0.5, losing minute 0 leaves 0.8, still too much; losing minute 5
// leaves 0.5, which just fits, so the hold ends at minute 66.
std::optional<Hold> holding(const Limits& limits, const std::vector<SpendMinute>& spend, double next_cost,
                            WallTime now) {
  std::optional<Hold> longest;
  for (const LimitFacts& f : kLimitFacts) {
    const LimitKind limit = f.kind;
    const double allowed = allowed_by(limits, limit);
    if (allowed <= 0) continue;
    const std::int64_t window = f.window_ms;
    auto held = [&](double used) {
      if (limit == LimitKind::TurnsHour) return used >= allowed;
      // `used > 0` lets a turn dearer than the whole limit go once the window is empty; without it
      // such a turn would be held forever.
      return used >= allowed || (used > 0 && used + next_cost > allowed);
    };
    // The minutes this window counts, oldest first; each stops counting in turn.
    std::vector<SpendMinute> counted;
    for (const SpendMinute& m : spend) {
      if (counts_until(m, window) > ms_of(now)) counted.push_back(m);
    }
    const std::vector<double> rest = rest_from(limit, counted);
    if (!held(rest[0])) continue;
    for (std::size_t i = 0; i < counted.size(); ++i) {
      // rest[i + 1] is what remains once minute i has left. The last entry is 0, which never holds
      // because `allowed` is above 0, so the loop always finds an end.
      if (held(rest[i + 1])) continue;
      const WallTime until{std::chrono::milliseconds(counts_until(counted[i], window))};
      if (!longest || until > longest->until) longest = Hold{limit, until};
      break;
    }
  }
  return longest;
}

std::vector<LimitUse> limit_uses(const Limits& limits, const Spent& spent) {
  std::vector<LimitUse> uses;
  for (const LimitFacts& f : kLimitFacts) {
    // Leaving out limits of 0 also keeps LimitUse::fraction() from dividing by zero.
    if (allowed_by(limits, f.kind) > 0) uses.push_back({f.kind, used_of(spent, f.kind), allowed_by(limits, f.kind)});
  }
  return uses;
}

std::string usd_text(double usd) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", usd);
  std::string s = text;
  // Zeros are cut only beyond the second decimal: 0.500000 becomes 0.50, while 12.345000 becomes
  // 12.345. Amounts are rounded to six decimals first.
  const std::size_t dot = s.find('.');
  while (s.size() > dot + 3 && s.back() == '0') s.pop_back();
  return s;
}

std::string limits_text(const Limits& limits) {
  auto part = [](double value, const std::string& text, const char* none) {
    return value > 0 ? text : std::string(none);
  };
  return part(limits.budget_hour_usd, "$" + usd_text(limits.budget_hour_usd) + " an hour", "no limit an hour") + ", " +
         part(limits.budget_day_usd, "$" + usd_text(limits.budget_day_usd) + " a day", "no limit a day") + ", " +
         part(static_cast<double>(limits.turns_hour), turns_text(limits.turns_hour) + " an hour", "no limit on turns");
}

const char* limit_name(LimitKind limit) { return facts(limit).name; }

const char* limit_option(LimitKind limit) { return facts(limit).option; }

std::string limit_text(LimitKind limit, const Limits& limits) {
  switch (limit) {
    case LimitKind::BudgetHour:
      return "its spending limit of $" + usd_text(limits.budget_hour_usd) + " an hour";
    case LimitKind::BudgetDay:
      return "its spending limit of $" + usd_text(limits.budget_day_usd) + " a day";
    case LimitKind::TurnsHour:
      return "its limit of " + turns_text(limits.turns_hour) + " an hour";
  }
  return "";
}

std::string spent_text(LimitKind limit, const Spent& spent) {
  switch (limit) {
    case LimitKind::BudgetHour:
      return "$" + usd_text(spent.hour_usd) + " spent in the last hour";
    case LimitKind::BudgetDay:
      return "$" + usd_text(spent.day_usd) + " spent in the last 24 hours";
    case LimitKind::TurnsHour:
      return turns_text(spent.hour_turns) + " in the last hour";
  }
  return "";
}

}  // namespace pelk::live
