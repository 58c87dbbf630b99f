/*
 * Drives Pulses with times counted in seconds from a fixed start, so no test waits or depends on
 * the real clock. The tests cover the period, the order of scheduled pulses, refusals by arm, the
 * passive block, and a second Pulses built from the state of a first. Calls within a test build on
 * each other, so their order and times matter.
 */
#include "live/pulses.h"

#include <gtest/gtest.h>

namespace pelk::live {
namespace {

using namespace std::chrono_literals;

// A clock the test sets: every call gets the time it is.
WallTime at(std::chrono::seconds s) { return WallTime(std::chrono::milliseconds(1'800'000'000'000)) + s; }

TEST(Pulses, ThePeriodicPulseComesEveryPeriodAndOnceAfterALongSleep) {
  Pulses pulses = Pulses::starting(300s, at(0s));
  EXPECT_EQ(pulses.next_due(), at(300s));
  // One second early: nothing is taken and the due time stays as it was.
  EXPECT_FALSE(pulses.take_due(at(299s)).periodic);
  EXPECT_TRUE(pulses.take_due(at(300s)).periodic);
  EXPECT_FALSE(pulses.take_due(at(300s)).periodic) << "taken once";
  EXPECT_EQ(pulses.next_due(), at(600s));
  // Asleep for an hour: one pulse, then a period from then, not twelve in a row.
  EXPECT_TRUE(pulses.take_due(at(3600s)).periodic);
  EXPECT_FALSE(pulses.take_due(at(3601s)).periodic);
  // At 3600 the step from 600 to 900 still lies in the past, so the next one is set to 3600 + 300.
  EXPECT_EQ(pulses.next_due(), at(3900s));
}

TEST(Pulses, ScheduledPulsesFireInOrderOfDueTimeAndEachOnce) {
  // A period of 1000 s keeps the periodic pulse out of the way of the scheduled ones.
  Pulses pulses = Pulses::starting(1000s, at(0s));
  std::string refused;
  // Armed first but due last, at 90; the next two are armed at 10 and both fall due at 30. Order
  // by arming and order by due time thus differ.
  ASSERT_TRUE(pulses.arm(at(0s), 90, "third", "m1", refused));
  ASSERT_TRUE(pulses.arm(at(10s), 20, "first", "m2", refused));
  ASSERT_TRUE(pulses.arm(at(10s), 20, "second, asked later for the same time", "m3", refused));
  EXPECT_EQ(pulses.next_due(), at(30s));
  EXPECT_TRUE(pulses.take_due(at(29s)).scheduled.empty());
  // Asked 30 s late: both pulses of 30 come in one call, and the one of 90 stays.
  DuePulses due = pulses.take_due(at(60s));
  ASSERT_EQ(due.scheduled.size(), 2u);
  EXPECT_EQ(due.scheduled[0].note, "first");
  EXPECT_EQ(due.scheduled[1].note, "second, asked later for the same time");
  EXPECT_FALSE(due.periodic);
  EXPECT_EQ(pulses.next_due(), at(90s));
  due = pulses.take_due(at(95s));
  ASSERT_EQ(due.scheduled.size(), 1u);
  EXPECT_EQ(due.scheduled[0].message_id, "m1");
  // With the list empty, the periodic time is all that is left.
  EXPECT_EQ(pulses.next_due(), at(1000s));
}

TEST(Pulses, AMessageHandedOutTwiceArmsOneTimer) {
  Pulses pulses = Pulses::starting(300s, at(0s));
  std::string refused;
  EXPECT_TRUE(pulses.arm(at(0s), 60, "n", "m1", refused));
  // Asked at another time, yet refused: the message id decides, not the due time.
  EXPECT_FALSE(pulses.arm(at(5s), 60, "n", "m1", refused));
  EXPECT_NE(refused.find("armed"), std::string::npos) << refused;
  EXPECT_EQ(pulses.state().scheduled.size(), 1u);
  // Still remembered after it fired: a late repeat of the message arms nothing either.
  pulses.take_due(at(61s));
  EXPECT_FALSE(pulses.arm(at(62s), 60, "n", "m1", refused));
}

TEST(Pulses, TooManyOutstandingAreRefused) {
  Pulses pulses = Pulses::starting(300s, at(0s));
  std::string refused;
  // Ids must differ, or the second call would be refused as a repeat before the limit is reached.
  for (std::size_t i = 0; i < kMaxScheduled; ++i)
    ASSERT_TRUE(pulses.arm(at(0s), 100, "n", "m" + std::to_string(i), refused));
  EXPECT_FALSE(pulses.arm(at(0s), 100, "n", "one more", refused));
  EXPECT_NE(refused.find("outstanding"), std::string::npos) << refused;
}

TEST(Pulses, ThePassiveBlockListsTheOutstandingOnesThenOnceEmptyAfterTheLastFired) {
  Pulses pulses = Pulses::starting(300s, at(0s));
  EXPECT_FALSE(pulses.take_passive_block(at(0s))) << "nothing scheduled, nothing said";
  std::string refused;
  // The two due times, 240 and 1500, let the block be seen with two lines, with one, and with
  // none.
  pulses.arm(at(0s), 240, "check that the spool test passes", "m1", refused);
  pulses.arm(at(0s), 1500, "ask whether the README section was written", "m2", refused);
  EXPECT_EQ(pulses.take_passive_block(at(0s)),
            "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n"
            "- due_in=240s note=check that the spool test passes\n"
            "- due_in=1500s note=ask whether the README section was written\n"
            "[/PASSIVE_CONTEXT]\n");
  // Seconds are rounded up.
  EXPECT_NE(pulses.take_passive_block(at(100s) - 500ms)->find("due_in=141s"), std::string::npos);
  // Takes the first timer; 1500 - 240 = 1260 s remain for the second.
  pulses.take_due(at(240s));
  EXPECT_NE(pulses.take_passive_block(at(240s))->find("- due_in=1260s note=ask"), std::string::npos);
  // The last timer goes, which makes one empty block owed; the next call hands it out and settles
  // the debt.
  pulses.take_due(at(1500s));
  EXPECT_EQ(pulses.take_passive_block(at(1500s)), "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n[/PASSIVE_CONTEXT]\n");
  EXPECT_FALSE(pulses.take_passive_block(at(1501s))) << "the empty block comes once";
}

TEST(Pulses, AStateTakenUpAgainKeepsItsTimers) {
  Pulses first = Pulses::starting(300s, at(0s));
  std::string refused;
  first.arm(at(0s), 500, "later", "m1", refused);
  // Takes the periodic pulse of 300 and moves the next to 600; the timer due at 500 stays in the
  // state.
  first.take_due(at(300s));
  // Stands for a restarted runner: nothing but the state is carried over, and the period is given
  // anew.
  Pulses again(300s, first.state());
  EXPECT_EQ(again.next_due(), at(500s));
  // At 600 both are due, the timer since 500 and the periodic pulse just now, so one call returns
  // both.
  DuePulses due = again.take_due(at(600s));
  EXPECT_TRUE(due.periodic);
  ASSERT_EQ(due.scheduled.size(), 1u);
  EXPECT_EQ(due.scheduled[0].note, "later");
}

TEST(PassiveContext, OverdueShowsZero) {
  // Due 10 s ago, which would be -10 without the floor at 0.
  EXPECT_EQ(outstanding_pulses_block({{at(0s), "late", "m"}}, at(10s)),
            "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n- due_in=0s note=late\n[/PASSIVE_CONTEXT]\n");
}

}  // namespace
}  // namespace pelk::live
