/*
 * Checks how turns are counted in sliding windows, when a hold starts and ends, how live.json is
 * read and how amounts are worded. Times are offsets from one fixed start on a whole minute, so a
 * turn at offset 0 leaves the hour's window at exactly 61 minutes. The spending lists are built
 * through count_turn(), so the window tests cover the counting and the evaluation together.
 */
#include "live/limits.h"

#include <fstream>

#include <gtest/gtest.h>

#include "store/error.h"
#include "testkit/scratch_dir.h"

namespace pelk::live {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2027-01-15T08:00:00Z, on the minute.
const WallTime kStart{std::chrono::milliseconds(1'800'000'000'000)};

// The turns must be listed oldest first: count_turn() would put an earlier one into the newest
// minute.
std::vector<SpendMinute> spending(const std::vector<std::pair<std::chrono::milliseconds, double>>& turns) {
  std::vector<SpendMinute> spend;
  for (const auto& [at, usd] : turns) count_turn(spend, kStart + at, usd);
  return spend;
}

TEST(Limits, TurnsCountAMinuteAtATimeInSlidingWindows) {
  const std::vector<std::pair<std::chrono::milliseconds, double>> turns = {
      {seconds(10), 0.25}, {seconds(50), 0.25}, {minutes(30), 1.0}, {hours(5), 2.0}};
  const std::vector<SpendMinute> spend = spending(turns);
  ASSERT_EQ(spend.size(), 3u) << "the first two share a minute";
  EXPECT_EQ(spend[0].turns, 2u);
  // Each row gives the dollars of the hour, those of the day and the turns of the hour. The turn
  // of minute 30 leaves the hour at 30 + 1 + 60 = 91 minutes, and the one at 5 hours leaves the
  // day at 29 hours and 1 minute.
  struct Case {
    std::chrono::milliseconds at;
    Spent spent;
  } cases[] = {
      {minutes(1), {0.5, 0.5, 2}},
      {minutes(60), {1.5, 1.5, 3}},
      {minutes(61) - seconds(1), {1.5, 1.5, 3}},  // a turn counts until the end of its minute plus the window
      {minutes(61), {1.0, 1.5, 1}},
      {minutes(91), {0, 1.5, 0}},
      {hours(5) + minutes(30), {2.0, 3.5, 1}},
      {hours(24) + minutes(1), {0, 3.0, 0}},
      {hours(29) + minutes(1), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    // Only turns up to the moment asked about are counted, since spent_at() would include later
    // ones too: it checks when a minute stops counting, not whether it has begun.
    std::vector<std::pair<std::chrono::milliseconds, double>> before;
    for (const auto& turn : turns)
      if (turn.first <= c.at) before.push_back(turn);
    const Spent spent = spent_at(spending(before), kStart + c.at);
    EXPECT_DOUBLE_EQ(spent.hour_usd, c.spent.hour_usd);
    EXPECT_DOUBLE_EQ(spent.day_usd, c.spent.day_usd);
    EXPECT_EQ(spent.hour_turns, c.spent.hour_turns);
  }
  std::vector<SpendMinute> later = spend;
  count_turn(later, kStart + hours(25), 0.5);
  // At 25 hours, minutes 0 and 30 have left the day's window, at 24:01 and 24:31. The turn at 5
  // hours and the new one remain.
  EXPECT_EQ(later.size(), 2u) << "minutes no window counts any more are dropped";
}

// A turn goes while the window's spending and the last turn's cost stay within the limit; the
// hold ends when enough of the window's minutes have passed out of it.
TEST(Limits, ALimitHoldsUntilTheWindowAllowsAnotherTurn) {
  // `until` is an offset from kStart like `now`, and means nothing where `held` is empty. In "the
  // longest of two" the hour's limit would end its hold at 21:01, but for the day 0.5 + 0.6 still
  // passes 1.0 after the first turn has left, so the second must leave too, at 44:01.
  struct Case {
    const char* what;
    Limits limits;
    std::vector<std::pair<std::chrono::milliseconds, double>> turns;
    double next_cost;
    std::chrono::milliseconds now;
    std::optional<LimitKind> held;
    std::chrono::milliseconds until;
  } cases[] = {
      {"within every limit", {1.0, 4.0, 60}, {{minutes(0), 0.3}, {minutes(10), 0.3}}, 0.3, minutes(11), {}, {}},
      {"the next turn would pass the hour's",
       {1.0, 4.0, 60},
       {{minutes(0), 0.4}, {minutes(10), 0.4}},
       0.4,
       minutes(11),
       LimitKind::BudgetHour,
       minutes(61)},
      {"reached: the hour's, until the oldest minute leaves it",
       {1.0, 4.0, 60},
       {{minutes(0), 0.6}, {minutes(10), 0.6}},
       0.1,
       minutes(11),
       LimitKind::BudgetHour,
       minutes(61)},
      {"until enough minutes have left",
       {1.0, 4.0, 60},
       {{minutes(0), 0.3}, {minutes(5), 0.3}, {minutes(10), 0.5}},
       0.5,
       minutes(11),
       LimitKind::BudgetHour,
       minutes(66)},
      {"a turn dearer than the limit goes once the window is empty",
       {0.1, 0, 0},
       {{minutes(0), 0.3}},
       0.3,
       minutes(2),
       LimitKind::BudgetHour,
       minutes(61)},
      {"the day's",
       {0, 1.0, 0},
       {{hours(1), 0.5}, {hours(20), 0.5}},
       0.1,
       hours(21),
       LimitKind::BudgetDay,
       hours(25) + minutes(1)},
      {"the longest of two",
       {1.0, 1.0, 0},
       {{hours(1), 0.5}, {hours(20), 0.5}},
       0.6,
       hours(20) + minutes(1),
       LimitKind::BudgetDay,
       hours(44) + minutes(1)},
      {"turns",
       {0, 0, 3},
       {{minutes(0), 0}, {minutes(1), 0}, {minutes(2), 0}},
       0,
       minutes(3),
       LimitKind::TurnsHour,
       minutes(61)},
      {"no limits", {0, 0, 0}, {{minutes(0), 50}, {minutes(0), 50}}, 50, minutes(1), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Hold> hold = holding(c.limits, spending(c.turns), c.next_cost, kStart + c.now);
    ASSERT_EQ(hold.has_value(), c.held.has_value());
    if (!hold) continue;
    EXPECT_EQ(hold->limit, *c.held);
    EXPECT_EQ(hold->until, kStart + c.until);
    // Asks again at the very moment the hold ends, with nothing more spent. This pins the
    // exclusive end of a minute's count: were it still counted at that instant, the hold would go
    // on.
    EXPECT_FALSE(holding(c.limits, spending(c.turns), c.next_cost, hold->until)) << "and no longer then";
  }
}

TEST(Limits, LiveJsonSetsTheDefaultsAndAWrongOneSaysWhat) {
  testkit::ScratchDir scratch("pelk_limits");
  const StateRoot root(scratch.path());
  const LiveSettings defaults = read_live_settings(root);
  EXPECT_EQ(defaults.limits, Limits{});
  EXPECT_EQ(defaults.context_bound_tokens, 60000u);
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before it is read back. The hour's budget is left out on purpose and must keep its default of
  // 1.0.
  std::ofstream(live_settings_file(root)) << R"({"budget_day_usd": 2.5, "turns_hour": 0, "context_bound_tokens": 0})";
  const LiveSettings set = read_live_settings(root);
  EXPECT_EQ(set.limits, (Limits{1.0, 2.5, 0}));
  EXPECT_EQ(set.context_bound_tokens, 0u);
  // Each text replaces the file and is wrong in one way: not an object, an unknown name, a
  // negative amount, a fraction where a whole number is needed, and a number given as a string.
  for (const auto& [text, said] : std::vector<std::pair<std::string, std::string>>{
           {"[1]", "is not a JSON object"},
           {R"({"budget_hour": 1})", "unknown member 'budget_hour'"},
           {R"({"budget_hour_usd": -1})", "budget_hour_usd must be a number of dollars of 0 or more"},
           {R"({"turns_hour": 1.5})", "turns_hour must be a whole number"},
           {R"({"budget_day_usd": "4"})", "budget_day_usd must be"}}) {
    std::ofstream(live_settings_file(root)) << text;
    try {
      read_live_settings(root);
      ADD_FAILURE() << text << " was taken";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
      // The message must also name the file, so that a person knows where to correct the value.
      EXPECT_NE(std::string(e.what()).find("live.json"), std::string::npos) << e.what();
    }
  }
}

TEST(Limits, DollarsAndLimitsAsAPersonReadsThem) {
  EXPECT_EQ(usd_text(1), "1.00");
  EXPECT_EQ(usd_text(0.5), "0.50");
  EXPECT_EQ(usd_text(0.000064), "0.000064");
  EXPECT_EQ(usd_text(12.345), "12.345");
  EXPECT_EQ(limits_text({1, 4, 60}), "$1.00 an hour, $4.00 a day, 60 turns an hour");
  EXPECT_EQ(limits_text({0, 0.25, 0}), "no limit an hour, $0.25 a day, no limit on turns");
  // Values other than the defaults are used, since a member lost on the way would come back as its
  // default and go unnoticed.
  EXPECT_EQ(parse_limits(dump_limits({0.5, 3, 7}), "x"), (Limits{0.5, 3, 7}));
}

}  // namespace
}  // namespace pelk::live
