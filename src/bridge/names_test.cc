/*
 * Checks that names and subjects survive the way out and back, and that the parsers refuse what
 * only resembles their subjects. The tests are tables of literal subjects, so a change to the wire
 * format shows up here even if the builder and the parser change together. No server is needed.
 */
#include "bridge/names.h"

#include <gtest/gtest.h>

namespace pelk::bridge {
namespace {

TEST(Names, MachineNamesBecomeOneSubjectTokenAndComeBack) {
  struct Case {
    std::string machine;
    std::string subject;  // of a message from "a" to the machine
  } cases[] = {
      {"b", "pelk.to.b.from.a"},
      {"build.box.lan", "pelk.to.build=box=lan.from.a"},
      {"x_y-z.", "pelk.to.x_y-z=.from.a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_subject(c.machine, "a"), c.subject);
    std::optional<SubjectMachines> parsed = parse_message_subject(c.subject);
    // ASSERT, not EXPECT: the lines below dereference parsed, which must not be empty.
    ASSERT_TRUE(parsed) << c.subject;
    EXPECT_EQ(parsed->to, c.machine);
    EXPECT_EQ(parsed->from, "a");
    EXPECT_EQ(consumer_name(c.machine).find('.'), std::string::npos) << "a durable name cannot hold a '.'";
  }
  EXPECT_EQ(machine_filter("build.box"), "pelk.to.build=box.from.*");
  EXPECT_EQ(inbox_prefix("build.box"), "_PELK_INBOX.build=box");
}

TEST(Names, OtherSubjectsAreNoMessageSubjects) {
  // In turn: too few tokens, one too many, an empty machine, a wrong fixed word in two places,
  // then names that break the id rules. "=a" is refused because it stands for ".a". The empty
  // subject splits into one empty token and fails on the count.
  for (const char* subject : {"pelk.to.b", "pelk.to.b.from", "pelk.to.b.from.a.x", "pelk.to..from.a", "pelk.to.b.of.a",
                              "other.to.b.from.a", "pelk.to.-b.from.a", "pelk.to.b.from.=a", "pelk.to.b*.from.a", ""}) {
    EXPECT_FALSE(parse_message_subject(subject)) << subject;
  }
}

// The accepted forms have 9, 11 and 12 tokens. The refused ones have a counter that is no number
// or has a sign, 8 tokens, an empty stream, or another word than ACK.
TEST(Names, TheSubjectThatAcknowledgesAMessageTellsItsSequences) {
  struct Case {
    const char* subject;
    std::optional<Handout> handout;
  } cases[] = {
      {"$JS.ACK.PELK.pelk-b.3.17.12.1767225600000000000.4", Handout{"PELK", "pelk-b", 3, 17, 12}},
      {"$JS.ACK.hub.ACCHASH.PELK.pelk-b.1.2.3.1767225600000000000.0", Handout{"PELK", "pelk-b", 1, 2, 3}},
      {"$JS.ACK.hub.ACCHASH.PELK.pelk-b.1.2.3.1767225600000000000.0.r4nd", Handout{"PELK", "pelk-b", 1, 2, 3}},
      {"$JS.ACK.PELK.pelk-b.3.17.x.1767225600000000000.4", std::nullopt},
      {"$JS.ACK.PELK.pelk-b.3.-17.12.1767225600000000000.4", std::nullopt},
      {"$JS.ACK.PELK.pelk-b.3.17.12.1767225600000000000", std::nullopt},
      {"$JS.ACK..pelk-b.3.17.12.1767225600000000000.4", std::nullopt},
      {"$JS.NAK.PELK.pelk-b.3.17.12.1767225600000000000.4", std::nullopt},
      {"pelk.to.b.from.a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Handout> handout = parse_ack_subject(c.subject);
    // Compares presence first and stops on a mismatch, so that after the next line both optionals
    // hold a value.
    ASSERT_EQ(handout.has_value(), c.handout.has_value()) << c.subject;
    if (!handout) continue;
    EXPECT_EQ(handout->stream, c.handout->stream) << c.subject;
    EXPECT_EQ(handout->consumer, c.handout->consumer) << c.subject;
    EXPECT_EQ(handout->delivered, c.handout->delivered) << c.subject;
    EXPECT_EQ(handout->stream_sequence, c.handout->stream_sequence) << c.subject;
    EXPECT_EQ(handout->consumer_sequence, c.handout->consumer_sequence) << c.subject;
  }
  // The machine's '.' must not add a token to the API subject, so the consumer stays its last
  // token.
  EXPECT_EQ(pull_subject("build.box"), "$JS.API.CONSUMER.MSG.NEXT.PELK.pelk-build=box");
}

}  // namespace
}  // namespace pelk::bridge
