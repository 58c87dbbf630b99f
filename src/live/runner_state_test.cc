/*
 * Checks that a state survives being written and read back, that members older runners did not
 * write get defaults, and that text which is not a runner's state is refused. The tests work on
 * strings alone, with no file or running host.
 */
#include "live/runner_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/error.h"

namespace pelk::live {
namespace {

// Three passes: a state with its members set, a default one whose optionals must stay empty, and
// the first with the later members erased.
TEST(RunnerState, WhatARunnerWritesTheNextReadsBack) {
  RunnerState state;
  state.self_id = "lead";
  state.psyche_id = "lead-psyche";
  state.runner_pid = 42;
  state.host_pid = 43;
  state.host_command = "claude -p ...";
  state.period_seconds = 300;
  state.project_key = "pelk-d4f4c42b";
  state.project_dir = "/home/a/pelk";
  state.started = "2026-01-01T00:00:00Z";
  state.turns = 7;
  state.last_turn = "2026-01-01T00:05:00Z";
  state.cost_usd = 0.125;
  state.last_save = SaveSeen{"2026-01-01T00:04:00Z", 812};
  state.turn = TurnUnderWay{"lead", "0001.2.3", "2026-01-01T00:05:01Z"};
  state.pulses.next_periodic = WallTime(std::chrono::milliseconds(1'800'000'300'000));
  state.pulses.seq = 3;
  // Out of order on disk: read back soonest first.
  state.pulses.scheduled = {{WallTime(std::chrono::milliseconds(1'800'000'900'000)), "later \xc3\xa9", "m2"},
                            {WallTime(std::chrono::milliseconds(1'800'000'100'000)), "sooner", "m1"}};
  state.pulses.empty_block_owed = true;
  state.pulses.armed_messages = {"m1", "m2"};
  state.restarts = {WallTime(std::chrono::milliseconds(1'799'999'000'000))};
  state.limits = Limits{0.5, 0, 12};
  state.spend = {{29'999'999, 0.25, 3}, {30'000'004, 0.125, 1}};
  state.last_turn_cost_usd = 0.0625;
  state.context_bound_tokens = 60000;
  state.context_tokens = 41234;
  state.session = 2;
  state.news_since_pulse = true;
  state.ended = "signed off";
  state.signed_off = true;

  const RunnerState back = parse_state(dump_state(state));
  // Comparing the two dumps covers all that dump_state writes in one go. It cannot notice a member
  // that dump_state leaves out, so a new field needs a check of its own. The expected side has its
  // two pulses swapped, because parse_state sorts them by due time.
  EXPECT_EQ(dump_state(back), dump_state([&] {
              RunnerState sorted = state;
              std::swap(sorted.pulses.scheduled[0], sorted.pulses.scheduled[1]);
              return sorted;
            }()));
  // Stops the test here on a wrong size, before the element is indexed.
  ASSERT_EQ(back.pulses.scheduled.size(), 2u);
  EXPECT_EQ(back.pulses.scheduled[0].note, "sooner");
  EXPECT_EQ(back.host_pid, 43);
  EXPECT_EQ(back.last_save->bytes, 812u);
  EXPECT_TRUE(back.signed_off);
  EXPECT_EQ(back.limits, (Limits{0.5, 0, 12}));
  EXPECT_EQ(back.spend, state.spend);

  RunnerState bare;
  const RunnerState bare_back = parse_state(dump_state(bare));
  EXPECT_FALSE(bare_back.host_pid);
  EXPECT_FALSE(bare_back.last_save);
  EXPECT_FALSE(bare_back.turn);
  EXPECT_FALSE(bare_back.ended);
  EXPECT_FALSE(bare_back.context_tokens);

  // A runner from before the limits wrote none of theirs: the defaults, nothing spent.
  nlohmann::ordered_json old = nlohmann::ordered_json::parse(dump_state(state));
  for (const char* key : {"limits", "spend", "last_turn_cost_usd", "context_bound_tokens", "context_tokens", "session",
                          "news_since_pulse"})
    old.erase(key);
  // Erasing the keys differs from writing null: this takes the missing-member paths of
  // parse_state.
  const RunnerState older = parse_state(old.dump());
  EXPECT_EQ(older.limits, Limits{});
  EXPECT_TRUE(older.spend.empty());
  // Shows that the members still present are read as before.
  EXPECT_EQ(older.turns, 7u);
}

TEST(RunnerState, AStateThatIsNotARunnersIsRefusedWithWhy) {
  // The empty text, the array and the cut-off object fail the first check. The empty object lacks
  // self_id and the next has a number there, so both fail while members are read.
  for (const char* text : {"", "[]", "{}", R"({"self_id":1})", "{\"self_id\":\"x\""}) {
    EXPECT_THROW(parse_state(text), Error) << text;
  }
}

}  // namespace
}  // namespace pelk::live
