/*
 * Gathers what is known of a Psyche into a PsycheStatus and renders it as text or JSON.
 * read_status looks up the perch, the runner and the saved state separately, and the renderers
 * test each before use. The state outlives its runner, so values that mean something only while
 * one runs, such as the host's pid, the current turn or a hold, are shown only when a runner is
 * there. The caller passes `now`, so that the times and sums in one report refer to the same
 * moment.
 */
#include "live/status.h"

#include <cstdio>

#include "live/psyche.h"
#include "store/error.h"
#include "store/files.h"

namespace pelk::live {

namespace {

using Json = nlohmann::ordered_json;

// Works from the saved state alone and does not look at whether a runner lives, so callers that
// care must check that themselves.
std::optional<Hold> hold_of(const RunnerState& state, WallTime now) {
  return holding(state.limits, state.spend, state.last_turn_cost_usd, now);
}

}  // namespace

std::optional<RunnerState> read_runner_state(const Perch& psyche) {
  std::optional<std::string> text = read_file(live_files(psyche.paths).state());
  if (!text) return std::nullopt;
  return parse_state(*text);
}

PsycheStatus read_status(const Store& store, const std::string& self_id) {
  PsycheStatus status;
  status.self_id = self_id;
  status.psyche_id = psyche_id(self_id);
  status.perch = store.find(status.psyche_id);
  status.runner = running_psyche(store, self_id);
  if (status.perch) {
    // Only the reading of the state is guarded: a broken state becomes text in `unreadable`, and
    // the perch and runner already found are still reported. An Error from the calls above passes
    // to the caller.
    try {
      status.state = read_runner_state(*status.perch);
    } catch (const Error& e) {
      status.unreadable = e.what();
    }
  }
  return status;
}

Json spend_json(const RunnerState& state, bool running, WallTime now) {
  const Spent spent = spent_at(state.spend, now);
  // A stopped Psyche is not reported as held, whatever its spending says; `held` is then null.
  const std::optional<Hold> hold = running ? hold_of(state, now) : std::nullopt;
  return {
      {"limits", limits_json(state.limits)},
      {"spent_hour_usd", spent.hour_usd},
      {"spent_day_usd", spent.day_usd},
      {"turns_hour", spent.hour_turns},
      {"held", hold ? Json{{"limit", limit_name(hold->limit)}, {"until", utc_rfc3339(hold->until)}} : Json(nullptr)}};
}

std::string spend_fields(const RunnerState& state, bool running, WallTime now) {
  const Spent spent = spent_at(state.spend, now);
  const Limits& limits = state.limits;
  std::string fields = "spent_hour_usd=" + usd_text(spent.hour_usd) + " spent_day_usd=" + usd_text(spent.day_usd) +
                       " turns_hour=" + std::to_string(spent.hour_turns) +
                       " limits=" + usd_text(limits.budget_hour_usd) + "/h," + usd_text(limits.budget_day_usd) + "/d," +
                       std::to_string(limits.turns_hour) + "turns/h";
  // The field is added only during a hold, where spend_json writes a null, so a reader of this
  // line must take its absence as no hold.
  if (const std::optional<Hold> hold = running ? hold_of(state, now) : std::nullopt) {
    fields += " held=" + std::string(limit_name(hold->limit)) + ",until=" + utc_rfc3339(hold->until);
  }
  return fields;
}

std::string spend_text(const RunnerState& state, WallTime now) {
  const Spent spent = spent_at(state.spend, now);
  const Limits& limits = state.limits;
  // A limit of zero or less means none: $0.12 spent reads "$0.12 (no limit)" with a limit of 0 and
  // "$0.12 of $1.00" with a limit of 1.
  auto of = [](const std::string& used, double limit, const std::string& allowed) {
    return used + (limit > 0 ? " of " + allowed : std::string(" (no limit)"));
  };
  return of("$" + usd_text(spent.hour_usd), limits.budget_hour_usd, "$" + usd_text(limits.budget_hour_usd)) +
         " in the last hour, " +
         of("$" + usd_text(spent.day_usd), limits.budget_day_usd, "$" + usd_text(limits.budget_day_usd)) +
         " in the last 24 hours, " +
         of(std::to_string(spent.hour_turns), static_cast<double>(limits.turns_hour),
            std::to_string(limits.turns_hour)) +
         " turns in the last hour";
}

std::optional<std::string> hold_text(const RunnerState& state, WallTime now) {
  const std::optional<Hold> hold = hold_of(state, now);
  if (!hold) return std::nullopt;
  // The two arguments pick another overload of spend_text than the one above: it takes the limit
  // that was reached and the sums, not the whole state.
  return limit_text(hold->limit, state.limits) + " is reached (" + spent_text(hold->limit, spent_at(state.spend, now)) +
         ") until " + utc_rfc3339(hold->until);
}

std::string status_json(const PsycheStatus& status, WallTime now) {
  const std::optional<std::int64_t>& runner = status.runner;
  Json j = {{"self_id", status.self_id},
            {"psyche_id", status.psyche_id},
            {"running", runner.has_value()},
            {"runner_pid", runner ? Json(*runner) : nullptr}};
  // Without a state these keys are left out, not set to null, so a script must test for them. With
  // one they are all present, and null marks what does not apply.
  if (const std::optional<RunnerState>& state = status.state) {
    // Scheduled pulses are listed even when no runner lives, unlike the next periodic one below.
    Json pulses = Json::array();
    for (const ScheduledPulse& pulse : state->pulses.scheduled) {
      pulses.push_back({{"due_in_seconds", seconds_until(pulse.due, now)}, {"note", pulse.note}});
    }
    j["host_command"] = state->host_command;
    // The saved pid is that of a runner's host; with no runner that process may be gone and its
    // number reused.
    j["host_pid"] = runner && state->host_pid ? Json(*state->host_pid) : nullptr;
    j["period_seconds"] = state->period_seconds;
    j["project"] = {{"key", state->project_key}, {"dir", state->project_dir}};
    j["started"] = state->started;
    j["turns"] = state->turns;
    j["last_turn"] = state->last_turn ? Json(*state->last_turn) : nullptr;
    j["in_turn"] =
        runner && state->turn
            ? Json{{"from", state->turn->from}, {"message_id", state->turn->message_id}, {"since", state->turn->since}}
            : nullptr;
    j["next_pulse_in_seconds"] = runner ? Json(seconds_until(state->pulses.next_periodic, now)) : nullptr;
    j["scheduled_pulses"] = pulses;
    j["last_save"] =
        state->last_save ? Json{{"time", state->last_save->time}, {"bytes", state->last_save->bytes}} : nullptr;
    j["cost_usd"] = state->cost_usd;
    j.update(spend_json(*state, runner.has_value(), now));
    j["session"] = state->session;
    j["context_tokens"] = state->context_tokens ? Json(*state->context_tokens) : nullptr;
    j["context_bound_tokens"] = state->context_bound_tokens;
    // An end recorded in the state is left out while a runner lives, when it would contradict
    // `running`.
    j["ended"] = !runner && state->ended ? Json(*state->ended) : nullptr;
  }
  if (!status.unreadable.empty()) j["state_error"] = status.unreadable;
  if (status.perch) j["log"] = live_files(status.perch->paths).log().string();
  // By default dump throws on bytes that are not UTF-8, which a directory's name can hold;
  // `replace` writes U+FFFD for them. The indent of -1 keeps the object on one line.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

std::string status_text(const PsycheStatus& status, WallTime now) {
  const std::optional<std::int64_t>& runner = status.runner;
  const std::string& psyche = status.psyche_id;
  // Covers a missing perch, a perch without a state and an unreadable state. Past this return both
  // optionals are set, which the code below relies on when it dereferences them. A runner found
  // without a state is still named.
  if (!status.state || !status.perch) {
    return psyche + ": " + (status.perch ? "no runner state" : "no perch") +
           (status.unreadable.empty() ? "" : " (" + status.unreadable + ")") +
           (runner ? "; a runner holds it (pid " + std::to_string(*runner) + ")" : "") + "\n";
  }
  const RunnerState& state = *status.state;
  std::string report =
      psyche + ": " +
      (runner ? "running (runner pid " + std::to_string(*runner) + ")"
              : "not running" + (state.ended ? " (its last runner ended: " + *state.ended + ")" : std::string())) +
      "\n";
  if (runner && state.host_pid)
    report += "  host pid " + std::to_string(*state.host_pid) + ": " + state.host_command + "\n";
  // The exact opposite of the test above, so the report has one host line: with the pid when a
  // runner lives and named one, without it otherwise.
  if (!runner || !state.host_pid) report += "  host: " + state.host_command + "\n";
  report += "  period " + std::to_string(state.period_seconds) + " s";
  if (runner) report += ", next pulse in " + std::to_string(seconds_until(state.pulses.next_periodic, now)) + " s";
  report += "; project " + state.project_key + " (" + state.project_dir + ")\n";
  report += "  turns handled: " + std::to_string(state.turns) +
            (state.last_turn ? ", the last at " + *state.last_turn : std::string()) + "\n";
  if (runner && state.turn) {
    report += "  in a turn since " + state.turn->since + " for a message from " + state.turn->from + "\n";
  }
  report += "  scheduled pulses outstanding: " + std::to_string(state.pulses.scheduled.size()) + "\n";
  for (const ScheduledPulse& pulse : state.pulses.scheduled) {
    report += "    due in " + std::to_string(seconds_until(pulse.due, now)) + " s: " + pulse.note + "\n";
  }
  report += "  last save: " +
            (state.last_save ? state.last_save->time + ", " + std::to_string(state.last_save->bytes) + " bytes"
                             : std::string("none seen")) +
            "\n";
  // snprintf cuts the text at 63 characters rather than write past the buffer, far more than a
  // usual amount with six decimals takes.
  char cost[64];
  std::snprintf(cost, sizeof cost, "%.6f", state.cost_usd);
  report += "  cost so far (as the agent host reported it): $" + std::string(cost) + "\n";
  report += "  spent: " + spend_text(state, now) + "\n";
  if (runner) {
    // Asked only while a runner lives, since hold_text does not check that.
    if (std::optional<std::string> held = hold_text(state, now)) {
      report += "  PAUSED: " + *held + "; messages wait (pelk live budget " + status.self_id + " raises the limits)\n";
    }
    // A bound of 0 reads "no bound" here, while status_json hands on the bare 0.
    report += "  context: " +
              (state.context_tokens ? std::to_string(*state.context_tokens) + " tokens at the last turn"
                                    : std::string("not reported yet")) +
              " of session " + std::to_string(state.session) + "; a new session past " +
              (state.context_bound_tokens > 0 ? std::to_string(state.context_bound_tokens) + " tokens"
                                              : std::string("no bound")) +
              "\n";
  }
  report += "  log: " + live_files(status.perch->paths).log().string() + "\n";
  return report;
}

}  // namespace pelk::live
