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
    ASSERT_TRUE(parsed) << c.subject;
    EXPECT_EQ(parsed->to, c.machine);
    EXPECT_EQ(parsed->from, "a");
    EXPECT_EQ(consumer_name(c.machine).find('.'), std::string::npos) << "a durable name cannot hold a '.'";
  }
  EXPECT_EQ(machine_filter("build.box"), "pelk.to.build=box.from.*");
  EXPECT_EQ(inbox_prefix("build.box"), "_PELK_INBOX.build=box");
}

TEST(Names, OtherSubjectsAreNoMessageSubjects) {
  for (const char* subject : {"pelk.to.b", "pelk.to.b.from", "pelk.to.b.from.a.x", "pelk.to..from.a", "pelk.to.b.of.a",
                              "other.to.b.from.a", "pelk.to.-b.from.a", "pelk.to.b.from.=a", "pelk.to.b*.from.a", ""}) {
    EXPECT_FALSE(parse_message_subject(subject)) << subject;
  }
}

}  // namespace
}  // namespace pelk::bridge
