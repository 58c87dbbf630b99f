/*
 * Turns a RunnerState into one line of JSON and back, so that a later runner can take up what an
 * earlier one kept. dump_state and parse_state share nothing but the member names and the shape of
 * each value, so a change to one needs the same change in the other. Times travel as integer
 * milliseconds, and an absent optional as null. Members read with at() must be present, while
 * those that older runners did not write fall back to defaults.
 */
#include "live/runner_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "store/error.h"

namespace pelk::live {

using Json = nlohmann::ordered_json;

namespace {

// The raw tick count is written and read back as milliseconds, so this pair is exact only while
// WallTime ticks in milliseconds.
std::int64_t millis(WallTime t) { return t.time_since_epoch().count(); }
WallTime from_millis(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// Writes null instead of leaving the member out: parse_state reads host_pid, last_turn and ended
// with at(), which throws on a missing key.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Builds the nested parts first, then the whole object. The ordered JSON type keeps members in the
// order given here, so equal states give equal text, which the test relies on.
std::string dump_state(const RunnerState& s) {
  Json pulses = {{"next_periodic_ms", millis(s.pulses.next_periodic)},
                 {"seq", s.pulses.seq},
                 {"scheduled", Json::array()},
                 {"empty_block_owed", s.pulses.empty_block_owed},
                 {"armed_messages", s.pulses.armed_messages}};
  // Pulses are written in the order the vector holds them; parse_state does the sorting.
  for (const ScheduledPulse& p : s.pulses.scheduled) {
    pulses["scheduled"].push_back({{"due_ms", millis(p.due)}, {"note", p.note}, {"message_id", p.message_id}});
  }
  Json spend = Json::array();
  // Each entry is a bare array read back by position, so the order matters: minute 29999999 with
  // 0.25 USD and 3 turns becomes [29999999,0.25,3].
  for (const SpendMinute& m : s.spend) spend.push_back(Json::array({m.minute, m.usd, m.turns}));
  Json restarts = Json::array();
  for (WallTime t : s.restarts) restarts.push_back(millis(t));
  Json j = {
      {"self_id", s.self_id},
      {"psyche_id", s.psyche_id},
      {"runner_pid", s.runner_pid},
      {"host_pid", optional_json(s.host_pid)},
      {"host_command", s.host_command},
      {"period_seconds", s.period_seconds},
      {"project_key", s.project_key},
      {"project_dir", s.project_dir},
      {"started", s.started},
      {"turns", s.turns},
      {"last_turn", optional_json(s.last_turn)},
      {"cost_usd", s.cost_usd},
      {"limits", limits_json(s.limits)},
      {"spend", spend},
      {"last_turn_cost_usd", s.last_turn_cost_usd},
      {"context_bound_tokens", s.context_bound_tokens},
      {"context_tokens", optional_json(s.context_tokens)},
      {"session", s.session},
      {"news_since_pulse", s.news_since_pulse},
      {"last_save", s.last_save ? Json{{"time", s.last_save->time}, {"bytes", s.last_save->bytes}} : Json(nullptr)},
      {"turn", s.turn ? Json{{"from", s.turn->from}, {"message_id", s.turn->message_id}, {"since", s.turn->since}}
                      : Json(nullptr)},
      {"pulses", pulses},
      {"restarts_ms", restarts},
      {"ended", optional_json(s.ended)},
      {"signed_off", s.signed_off}};
  // Notes and the host's words are the runner's own UTF-8; anything else is replaced, not thrown.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

// Fills a local state and returns it only once all members are read, so bad input gives an
// exception and never a half-filled state.
RunnerState parse_state(std::string_view text) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) throw failure("the runner's state is not a JSON object");
  // A missing key or a wrong type throws from the JSON library in here; the catch below turns it
  // into this program's own error.
  try {
    RunnerState s;
    s.self_id = j.at("self_id").get<std::string>();
    s.psyche_id = j.at("psyche_id").get<std::string>();
    s.runner_pid = j.at("runner_pid").get<std::int64_t>();
    if (!j.at("host_pid").is_null()) s.host_pid = j.at("host_pid").get<std::int64_t>();
    s.host_command = j.at("host_command").get<std::string>();
    s.period_seconds = j.at("period_seconds").get<std::int64_t>();
    s.project_key = j.at("project_key").get<std::string>();
    s.project_dir = j.at("project_dir").get<std::string>();
    s.started = j.at("started").get<std::string>();
    s.turns = j.at("turns").get<std::uint64_t>();
    if (!j.at("last_turn").is_null()) s.last_turn = j.at("last_turn").get<std::string>();
    s.cost_usd = j.at("cost_usd").get<double>();
    // Members a runner before limits did not write.
    if (j.contains("limits")) s.limits = limits_from(j["limits"], "the runner's limits");
    // A missing member gives an empty array, hence no spending. An entry with fewer than three
    // values throws at at().
    for (const Json& m : j.value("spend", Json::array())) {
      s.spend.push_back({m.at(0).get<std::int64_t>(), m.at(1).get<double>(), m.at(2).get<std::uint64_t>()});
    }
    // The default's type decides how the number is read: with a plain 0 it would be read as an
    // int, and 0.0625 would become 0.
    s.last_turn_cost_usd = j.value("last_turn_cost_usd", 0.0);
    s.context_bound_tokens = j.value("context_bound_tokens", std::uint64_t{0});
    // Both checks are needed: the member may be missing or null, and operator[] on a const object
    // must not be given a missing key.
    if (j.contains("context_tokens") && !j["context_tokens"].is_null())
      s.context_tokens = j["context_tokens"].get<std::uint64_t>();
    s.session = j.value("session", std::int64_t{0});
    s.news_since_pulse = j.value("news_since_pulse", false);
    if (const Json& save = j.at("last_save"); !save.is_null()) {
      s.last_save = SaveSeen{save.at("time").get<std::string>(), save.at("bytes").get<std::uint64_t>()};
    }
    if (const Json& turn = j.at("turn"); !turn.is_null()) {
      s.turn = TurnUnderWay{turn.at("from").get<std::string>(), turn.at("message_id").get<std::string>(),
                            turn.at("since").get<std::string>()};
    }
    const Json& pulses = j.at("pulses");
    s.pulses.next_periodic = from_millis(pulses.at("next_periodic_ms").get<std::int64_t>());
    s.pulses.seq = pulses.at("seq").get<std::int64_t>();
    for (const Json& p : pulses.at("scheduled")) {
      s.pulses.scheduled.push_back(ScheduledPulse{from_millis(p.at("due_ms").get<std::int64_t>()),
                                                  p.at("note").get<std::string>(),
                                                  p.at("message_id").get<std::string>()});
    }
    // Puts the soonest pulse first whatever the order in the file; pulses due at the same time
    // keep their order there.
    std::stable_sort(s.pulses.scheduled.begin(), s.pulses.scheduled.end(),
                     [](const ScheduledPulse& a, const ScheduledPulse& b) { return a.due < b.due; });
    s.pulses.empty_block_owed = pulses.at("empty_block_owed").get<bool>();
    s.pulses.armed_messages = pulses.at("armed_messages").get<std::vector<std::string>>();
    for (const Json& t : j.at("restarts_ms")) s.restarts.push_back(from_millis(t.get<std::int64_t>()));
    if (!j.at("ended").is_null()) s.ended = j.at("ended").get<std::string>();
    s.signed_off = j.at("signed_off").get<bool>();
    return s;
  } catch (const Json::exception& e) {
    // The library's text says which key or type did not fit.
    throw failure(std::string("the runner's state is not what a runner writes: ") + e.what());
  }
}

}  // namespace pelk::live
