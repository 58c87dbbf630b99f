/*
 * Runs parse_schedule_pulse over tables of message bodies and compares the delay, the note and the
 * reason it gives. The cases fix the split between a body that is no request, which yields
 * std::nullopt, and a request whose in= is unusable, which still yields its note along with a
 * problem. The result is asserted before its fields are read, so a missing one ends the test
 * instead of being dereferenced.
 */
#include "live/schedule_pulse.h"

#include <gtest/gtest.h>

namespace pelk::live {
namespace {

TEST(SchedulePulse, InAndNoteFromTheFirstLine) {
  struct Case {
    std::string body;
    std::optional<std::int64_t> in;
    std::string note;
  } cases[] = {
      {"[SCHEDULE_PULSE] in=900 note=re-run the flaky test before pushing", 900,
       "re-run the flaky test before pushing"},
      {"[SCHEDULE_PULSE] in=2 note=a\nsecond line is not the note\n", 2, "a"},
      {"[SCHEDULE_PULSE]   in=0   note=  spaced out  \r\n", 0, "spaced out"},
      {"[SCHEDULE_PULSE] in=60", 60, ""},
      {"[SCHEDULE_PULSE] in=604800 note=a week", 604800, "a week"},
      // note= takes the rest of the line, in= within it included.
      {"[SCHEDULE_PULSE] in=5 note=check in=7 later", 5, "check in=7 later"},
  };
  for (const Case& c : cases) {
    const std::optional<PulseRequest> request = parse_schedule_pulse(c.body);
    ASSERT_TRUE(request) << c.body;
    EXPECT_EQ(request->in_seconds, c.in) << c.body;
    EXPECT_EQ(request->note, c.note) << c.body;
    // The message dereferences problem, which works because the streamed part is evaluated only
    // when the check fails, and then problem is set.
    EXPECT_FALSE(request->problem) << *request->problem;
  }
}

TEST(SchedulePulse, AnUnusableInArmsNothingAndSaysWhy) {
  struct Case {
    std::string body, problem, note;
  } cases[] = {
      {"[SCHEDULE_PULSE] in=-5 note=x", "in=-5 is negative", "x"},
      {"[SCHEDULE_PULSE] in=soon note=x", "in=soon is not a whole number of seconds", "x"},
      {"[SCHEDULE_PULSE] in=1.5 note=x", "in=1.5 is not a whole number", "x"},
      {"[SCHEDULE_PULSE] in= note=x", "in= is not a whole number", "x"},
      {"[SCHEDULE_PULSE] in=604801 note=x", "more than 604800 seconds", "x"},
      {"[SCHEDULE_PULSE] in=99999999999999999999999 note=x", "more than 604800 seconds", "x"},
      {"[SCHEDULE_PULSE] note=no time given", "no in=<seconds>", "no time given"},
      {"[SCHEDULE_PULSE] note=x in=5", "no in=<seconds>", "x in=5"},
  };
  for (const Case& c : cases) {
    const std::optional<PulseRequest> request = parse_schedule_pulse(c.body);
    ASSERT_TRUE(request) << c.body;
    EXPECT_FALSE(request->in_seconds) << c.body;
    ASSERT_TRUE(request->problem) << c.body;
    // A part of the reason is enough: the row for 604801, one second over the week, looks for
    // "more than 604800 seconds" wherever it stands.
    EXPECT_NE(request->problem->find(c.problem), std::string::npos) << *request->problem;
    EXPECT_EQ(request->note, c.note) << "the note is kept for the Psyche all the same";
  }
}

TEST(SchedulePulse, OnlyAFirstLineThatStartsWithTheMarkerIsARequest) {
  for (const char* body :
       {"", "schedule a pulse", " [SCHEDULE_PULSE] in=5", "hello\n[SCHEDULE_PULSE] in=5", "[schedule_pulse] in=5"}) {
    EXPECT_FALSE(parse_schedule_pulse(body)) << body;
  }
}

// kMaxPulseNote - 1 is 499, so the two-byte character fills bytes 500 and 501 and crosses the
// limit of 500. It is dropped whole, and the "..." comes on top of the 499 bytes kept.
TEST(SchedulePulse, ALongOrBrokenNoteIsCutAndRepaired) {
  const std::optional<PulseRequest> request =
      parse_schedule_pulse("[SCHEDULE_PULSE] in=1 note=" + std::string(kMaxPulseNote - 1, 'x') + "\xc3\xa9 and more");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->note, std::string(kMaxPulseNote - 1, 'x') + "...") << "never cut inside the character";
  // The byte 0xff can't occur in UTF-8 and becomes U+FFFD, the bytes ef bf bd. The literals are
  // split before "b" because a hex escape takes in every hex digit that follows it.
  EXPECT_EQ(parse_schedule_pulse("[SCHEDULE_PULSE] in=1 note=a\xff"
                                 "b")
                ->note,
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace pelk::live
