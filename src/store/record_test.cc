#include "record.h"

#include <gtest/gtest.h>

#include "error.h"

namespace pelk {
namespace {

TEST(Record, KeyOrderDoesNotChangeMeaning) {
  Record a = Record::parse(
      R"({"pelk_id":"x","pid":42,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"s","state":"listener"})");
  Record b = Record::parse(
      R"({"pelk_id":"x","started":"2026-01-01T00:00:00Z","mode":"listen","pid":42,"session_id":"s","state":"listener","extra":[1]})");
  for (const Record* r : {&a, &b}) {
    EXPECT_EQ(r->pelk_id(), "x");
    EXPECT_EQ(r->pid(), 42);
    EXPECT_EQ(r->mode(), "listen");
    EXPECT_EQ(r->session_id(), "s");
    EXPECT_EQ(r->state(), "listener");
  }
}

TEST(Record, RewriteKeepsOrderAndUnknownKeys) {
  Record r = Record::parse(R"({"state":"listener","custom":{"a":1},"pelk_id":"x","pid":1})");
  r.set("state", "stopped");
  EXPECT_EQ(r.dump(), R"({"state":"stopped","custom":{"a":1},"pelk_id":"x","pid":1})");
}

TEST(Record, NewRecordIsCompactInTheUsualKeyOrder) {
  std::string text = Record::make("id", 7, "listen", "s", "listener").dump();
  EXPECT_EQ(text.substr(0, 32), R"({"pelk_id":"id","pid":7,"mode":")");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_NE(text.find(R"("session_id":"s","state":"listener"})"), std::string::npos);
}

TEST(Record, PidsBeyondTheSignedRangeAreNotPids) {
  EXPECT_EQ(Record::parse(R"({"pid":4294967295})").pid(), 4294967295LL);
  EXPECT_EQ(Record::parse(R"({"pid":18446744073709551615})").pid(), std::nullopt);
  EXPECT_EQ(Record::parse(R"({"pid":-5})").pid(), -5);
  EXPECT_EQ(Record::parse(R"({})").pid(), std::nullopt);
}

TEST(Record, BrokenRecordsAreErrorsNotCrashes) {
  const char* cases[] = {"", "{", "[]", "null", R"({"pid":"12"})", R"({"pid":1.5})", R"({"state":3})",
                         "{\"pelk_id\":\"\xff\"}"};
  for (const char* text : cases) {
    EXPECT_THROW(Record::parse(text), Error) << text;
  }
}

}  // namespace
}  // namespace pelk
