/*
 * Looks through the store's folders for Psyches with a running runner and sorts what deserves
 * notice into three lists: near a limit, paused by one, and left without a living Self. A Psyche
 * must pass each check in turn, perch, runner, then readable state, before it is judged, and
 * otherwise it is left out. The lists become one text, returned with a count of the paused and
 * orphaned entries.
 */
#include "live/report.h"

#include <cmath>
#include <vector>

#include "live/limits.h"
#include "live/psyche.h"
#include "live/runner_state.h"
#include "live/status.h"
#include "store/dir_entries.h"
#include "store/error.h"
#include "store/listener_lock.h"

namespace pelk::live {

namespace {

// A fraction of a limit. The heading below spells it out as 80 %, so the two must change together.
constexpr double kNear = 0.8;

std::string section(const std::string& heading, const std::vector<std::string>& lines) {
  // An empty section leaves no heading behind, so with nothing to tell the whole text is empty.
  if (lines.empty()) return "";
  std::string text = heading + ": " + std::to_string(lines.size()) + "\n";
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

}  // namespace

PsycheReport report_psyches(const Store& store, WallTime now) {
  std::vector<std::string> ids;
  const fs::path pelkery = store.root().pelkery();
  DirEntries entries(pelkery, IfAbsent::EmptyIfNoEntry);
  while (std::optional<DirEntries::Entry> entry = entries.next()) {
    // The suffix is tested first, so other entries are not looked up as directories.
    if (entry->name.ends_with(kPsycheSuffix) && entries.is_dir(*entry)) ids.emplace_back(entry->name);
  }
  std::vector<std::string> near, paused, orphaned;
  for (const std::string& id : ids) {
    const std::optional<Perch> perch = store.find(id);
    if (!perch) continue;
    const ListenerPresence runner = poller_presence(perch->paths);
    if (!runner.listening) continue;
    std::optional<RunnerState> state;
    try {
      state = read_runner_state(*perch);
    } catch (const Error&) {
    }
    // State that is absent or could not be read ends up here alike; one bad perch does not stop
    // the report on the others.
    if (!state) continue;
    const std::string pid = runner.pid ? std::to_string(*runner.pid) : std::string("?");
    // Paused and near exclude each other: a held Psyche is not listed again for the limits it is
    // close to.
    if (std::optional<std::string> held = hold_text(*state, now)) {
      paused.push_back(id + ": " + *held + "; messages to it wait (pelk live budget " + state->self_id +
                       " raises the limits)");
    } else {
      for (const LimitUse& use : limit_uses(state->limits, spent_at(state->spend, now))) {
        // Each limit is weighed by itself, so one Psyche can have several lines here.
        if (use.fraction() < kNear) continue;
        // Rounded down, so 99.6 % shows as 99 and not as a limit already reached.
        near.push_back(id + ": " + std::to_string(static_cast<int>(std::floor(use.fraction() * 100))) + " % of " +
                       limit_text(use.limit, state->limits) + " (" +
                       spent_text(use.limit, spent_at(state->spend, now)) + ")");
      }
    }
    // Checked whether or not the Psyche is paused, so one can stand in both lists and then counts
    // twice in the sum below.
    const std::optional<Perch> self = store.find(state->self_id);
    if (!self || !store.is_alive(*self)) {
      orphaned.push_back(id + ": runner pid " + pid + " runs for " + state->self_id + ", whose perch " +
                         (self ? "is not alive" : "is gone") + " (it signs off after two periods, " +
                         std::to_string(2 * state->period_seconds) + " s; pelk stop " + id + " ends it now)");
    }
  }
  // Those near a limit appear in the text but do not add to the count.
  return {section("Psyches near a limit (80 % or more)", near) + section("Psyches paused by a limit", paused) +
              section("Psyche runners whose Self is gone", orphaned),
          paused.size() + orphaned.size()};
}

}  // namespace pelk::live
