/*
 * Checks how Record reads, rewrites and refuses JSON text. The small tests parse a literal or make
 * a record, then compare the quick accessors or the dumped text with fixed values. The large table
 * goes further: for each good text it holds the accessors against the full tree from
 * Record::json(), and that tree against one the JSON library builds directly, so the two ways of
 * reading cannot drift apart unnoticed. The last test edits records and follows the change through
 * dump and a second parse.
 */
#include "store/record.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/error.h"

namespace pelk {
namespace {

TEST(Record, KeyOrderDoesNotChangeMeaning) {
  Record a = Record::parse(
      R"({"pelk_id":"x","pid":42,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"s","state":"listener"})");
  // The same fields in another order, plus an unknown key whose array value must not disturb the
  // fields around it.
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
  // The ordered tree assigns to an existing key in place, so "state" stays first. Erasing and
  // adding it again would move it to the end and fail the comparison below.
  r.set("state", "stopped");
  EXPECT_EQ(r.dump(), R"({"state":"stopped","custom":{"a":1},"pelk_id":"x","pid":1})");
}

TEST(Record, NewRecordIsCompactInTheUsualKeyOrder) {
  std::string text = Record::make("id", 7, "listen", "s", "listener").dump();
  // The prefix is exactly 32 characters and stops at the opening quote of the mode, so it fixes
  // the order of the first three keys and the absence of spaces. The start time differs on each
  // run, which is why the whole text is not compared.
  EXPECT_EQ(text.substr(0, 32), R"({"pelk_id":"id","pid":7,"mode":")");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_NE(text.find(R"("session_id":"s","state":"listener"})"), std::string::npos);
}

TEST(Record, PidsBeyondTheSignedRangeAreNotPids) {
  // 4294967295 is the largest unsigned 32-bit value; it must come back whole, neither cut nor
  // turned negative.
  EXPECT_EQ(Record::parse(R"({"pid":4294967295})").pid(), 4294967295LL);
  // This is 2^64-1, still an integer to the parser but above INT64_MAX. The reader marks it as an
  // integer with no value, so the record parses and only pid() is empty.
  EXPECT_EQ(Record::parse(R"({"pid":18446744073709551615})").pid(), std::nullopt);
  EXPECT_EQ(Record::parse(R"({"pid":-5})").pid(), -5);
  EXPECT_EQ(Record::parse(R"({})").pid(), std::nullopt);
}

TEST(Record, BrokenRecordsAreErrorsNotCrashes) {
  const char* cases[] = {
      "", "{", "[]", "null", R"({"pid":"12"})", R"({"pid":1.5})", R"({"state":3})", "{\"pelk_id\":\"\xff\"}"};
  // The cases are C strings, so they go through the const char* overload. The last one holds the
  // byte 0xff, which is never valid UTF-8 and is rejected by the parser itself.
  for (const char* text : cases) {
    EXPECT_THROW(Record::parse(text), Error) << text;
  }
}

// A record is read for its few keys without building its tree; what those keys read as must be
// what the tree holds, and a record must fail for the same reason whatever reads it.
std::string text_in(const OrderedJson& tree, const char* key) {
  // A missing key and a value of another type both give "", the same answer the text accessors
  // give.
  auto it = tree.find(key);
  return it != tree.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> pid_in(const OrderedJson& tree) {
  auto it = tree.find("pid");
  if (it == tree.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so the range is checked before the
  // conversion: 2^64-1 read as a signed 64-bit number would come out as -1.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// Wraps `inner` in `levels` arrays: nested(2, "1") is [[1]]. Inside the outer object, 63 arrays
// put the 1 at depth 64, which is allowed, and 64 arrays put it at 65, which is not. With nothing
// inside, 64 arrays still pass, because the limit is tested when a value starts and the last array
// itself starts at depth 64.
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The table also fixes which error wins. Depth is reported before bad syntax, so garbage after 100
// brackets changes nothing; bad syntax comes before a wrong type, even one that occurs earlier in
// the text; wrong types are reported in the order of the reader's field list, with pid last. For
// duplicate keys only the last value counts, both for reading and for the type check.
TEST(Record, KeysReadAsTheTreeHoldsThemAndBadRecordsFailAlike) {
  struct Case {
    std::string text;
    const char* error;  // empty: the record is good
  } cases[] = {
      {R"({"pelk_id":"p1","pid":42,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"s","state":"listener"})",
       ""},
      {R"({"custom":{"pid":"x","state":[1]},"pid":7,"list":[{"pelk_id":3}],"agent_id":"a"})", ""},
      {R"({"state":"first","state":"second","pid":"x","pid":9})", ""},
      {R"({"state":3,"state":"now a string","pid":1.5,"pid":-4})", ""},
      {R"({"pid":9,"pid":"x"})", "'pid' is not an integer"},
      {R"({"state":"s","state":{}})", "'state' is not a string"},
      {R"({"pelk_id":"\u00e9\ud83d\ude00\n\"q\"","session_id":"caf\u00e9"})", ""},
      {R"({"pid":18446744073709551615})", ""},
      {R"({"pid":9223372036854775807})", ""},
      {R"({"pid":-9223372036854775808})", ""},
      {R"({"pid":-0})", ""},
      {R"({"pid":99999999999999999999})", "'pid' is not an integer"},
      {R"({"pid":1e3})", "'pid' is not an integer"},
      {R"({"pid":null})", "'pid' is not an integer"},
      {R"({"pid":true})", "'pid' is not an integer"},
      {R"({"agent_id":5,"x":null})", ""},
      {R"({"agent_id":{"a":"b"}})", ""},
      {R"({"pelk_id":7})", "'pelk_id' is not a string"},
      {R"({"mode":null})", "'mode' is not a string"},
      {R"({"started":["2026"]})", "'started' is not a string"},
      {R"({"session_id":false})", "'session_id' is not a string"},
      {R"({"state":1,"pelk_id":2})", "'pelk_id' is not a string"},
      {R"({"pid":"1","state":1})", "'state' is not a string"},
      {"  {} \n", ""},
      {"", "not valid JSON"},
      {"{", "not valid JSON"},
      {"{} {}", "not valid JSON"},
      {R"({"pid":1,})", "not valid JSON"},
      {R"({"pelk_id":7,)", "not valid JSON"},
      {"{\"pelk_id\":\"\xff\"}", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"("text")", "not a JSON object"},
      {"12", "not a JSON object"},
      {R"({"deep":)" + nested(63, "1") + "}", ""},
      {R"({"deep":)" + nested(64, "1") + "}", "nested deeper than 64 levels"},
      {R"({"deep":)" + nested(64, "") + "}", ""},
      {R"({"deep":)" + nested(65, "") + "}", "nested deeper than 64 levels"},
      {nested(100, ""), "nested deeper than 64 levels"},
      {nested(100, "") + "garbage", "nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.error) {
      try {
        Record::parse(c.text);
        // This records a failure without throwing, so the catch below does not see it and the loop
        // goes on to the next case.
        ADD_FAILURE() << "parsed";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    const Record record = Record::parse(c.text);
    // The reference tree comes straight from the library, without Record's depth limit or its
    // stored text, so agreement here shows that neither changes the result.
    const OrderedJson full = OrderedJson::parse(c.text);
    const OrderedJson& tree = record.json();
    EXPECT_EQ(tree, full);
    EXPECT_EQ(record.dump(), full.dump());
    EXPECT_EQ(record.pelk_id(), text_in(tree, "pelk_id"));
    EXPECT_EQ(record.mode(), text_in(tree, "mode"));
    EXPECT_EQ(record.started(), text_in(tree, "started"));
    EXPECT_EQ(record.session_id(), text_in(tree, "session_id"));
    EXPECT_EQ(record.state(), text_in(tree, "state"));
    EXPECT_EQ(record.agent_id(), text_in(tree, "agent_id"));
    EXPECT_EQ(record.pid(), pid_in(tree));
  }
}

// Setting a key changes what it reads as and what is written, for a record parsed or made.
TEST(Record, SetKeysReadBackAndAreWritten) {
  // One record starts with its source text and no tree, the other with a tree from the start, so
  // both starting states of Record go through the same edits.
  for (Record record : {Record::parse(R"({"pid":5,"state":"listener","agent_id":3,"x":[1]})"),
                        Record::make("id", 5, "listen", "s", "listener")}) {
    Record before = record;
    record.set("state", "stopped");
    record.set("agent_id", "a1");
    EXPECT_EQ(record.state(), "stopped");
    EXPECT_EQ(record.agent_id(), "a1");
    EXPECT_EQ(record.pid(), 5);
    record.set_pid(8);
    EXPECT_EQ(record.pid(), 8);
    Record reread = Record::parse(record.dump());
    EXPECT_EQ(reread.state(), "stopped");
    EXPECT_EQ(reread.agent_id(), "a1");
    EXPECT_EQ(reread.pid(), 8);
    // The parsed record already has agent_id, so setting it replaces the number 3 and the size
    // stays 4; the made one gains the key and grows from 6 to 7.
    EXPECT_EQ(reread.json().size(), before.json().size() + (before.json().contains("agent_id") ? 0 : 1));
    // Setting pid through the text setter must drop the stored number too, or pid() would still
    // answer 8 while the tree holds a string.
    record.set("pid", "not a number");
    EXPECT_EQ(record.pid(), std::nullopt);
    EXPECT_EQ(before.state(), "listener") << "a copy is not changed with the record";
  }
}

}  // namespace
}  // namespace pelk
