/*
 * Runs write_message and read_message against each other without a network or a store: one fixed
 * message is written as machine a and read as machine b.x, either as it stands or with one thing
 * changed. read_message returns a variant, so each test asserts which alternative it holds before
 * taking it out. The two format checks, for ids and for times, are called directly at the end.
 */
#include "bridge/wire.h"

#include <functional>

#include <gtest/gtest.h>

#include "bridge/names.h"

namespace pelk::bridge {
namespace {

// The suffix of the file name and the deferred flag must agree, so both come from the one
// argument. The body has its length of 9 given because it starts with a zero byte; built from the
// bare literal it would be empty.
OutboundMessage outbound(bool deferred = false) {
  return OutboundMessage{"01767225600000000000.4242.0a1b2c3d" + std::string(deferred ? ".deferred" : ".msg"),
                         OutboundHeader{"alice", Address{"bob", "b.x"}, "2026-01-01T00:00:00Z"},
                         std::string("\0binary\xff\n", 9), deferred};
}

// Goes through both values of deferred, since the flag travels as a header that is present or
// absent, never as a value of 0.
TEST(Wire, AMessageWrittenReadsBackOnTheOtherMachine) {
  for (bool deferred : {false, true}) {
    const WireMessage wire = write_message(outbound(deferred), "a");
    // A dot separates the tokens of a NATS subject, so the dot in the machine name b.x has to go
    // out as '=', and read_message has to undo it: the message is accepted below for "b.x".
    EXPECT_EQ(wire.subject, "pelk.to.b=x.from.a");
    // The id is the machine and the outbox file name without its suffix, which is why both values
    // of deferred give the same one.
    EXPECT_EQ(wire.headers.at("Pelk-Id"), std::vector<std::string>{"a.01767225600000000000.4242.0a1b2c3d"});
    // JetStream's de-duplication id is one space for all machines: a bridge never sends it.
    EXPECT_EQ(wire.headers.count("Nats-Msg-Id"), 0u);
    EXPECT_EQ(wire.headers.count("Pelk-Deferred"), deferred ? 1u : 0u);
    auto read = read_message(wire, "b.x", 1024);
    // The streamed text is evaluated only when the assertion fails, so std::get<Refusal> runs just
    // where a Refusal is what the variant holds.
    ASSERT_TRUE(std::holds_alternative<InboundMessage>(read)) << std::get<Refusal>(read).why;
    const InboundMessage& message = std::get<InboundMessage>(read);
    EXPECT_EQ(message.id, "a.01767225600000000000.4242.0a1b2c3d");
    EXPECT_EQ(message.from, (Address{"alice", "a"}));
    EXPECT_EQ(message.to, "bob");
    EXPECT_EQ(message.sent, "2026-01-01T00:00:00Z");
    EXPECT_EQ(message.deferred, deferred);
    EXPECT_EQ(message.body, outbound().body);
  }
}

// Each case spoils a good message one way; the refusal must say what is wrong.
TEST(Wire, WhatFailsTheChecksIsRefusedWithTheReason) {
  using Spoil = std::function<void(WireMessage&)>;
  // Replaces the whole list of values, so a list of two makes a repeated header. The lambda copies
  // the values, and the key is a pointer to a string literal, which outlives the case table.
  auto set = [](const char* key, std::vector<std::string> values) {
    return Spoil([=](WireMessage& m) { m.headers[key] = values; });
  };
  auto drop = [](const char* key) { return Spoil([=](WireMessage& m) { m.headers.erase(key); }); };
  struct Case {
    const char* what;
    Spoil spoil;
    // A part of the expected text, so a case pins down which check refused the message. The body
    // of 1025 bytes is one over the limit of 1024, and a message with no headers at all is
    // reported by its version, which shows that the version is looked at before the other headers.
    std::string reason;
  } cases[] = {
      {"raw subject", [](WireMessage& m) { m.subject = "pelk.to.b=x"; }, "is no pelk message subject"},
      {"other machine's subject", [](WireMessage& m) { m.subject = "pelk.to.c.from.a"; }, "is for machine 'c'"},
      {"too large", [](WireMessage& m) { m.data.assign(1025, 'x'); },
       "body of 1025 bytes is larger than the limit of 1024"},
      {"no headers", [](WireMessage& m) { m.headers.clear(); }, "header Pelk-Version is missing"},
      {"no id", drop("Pelk-Id"), "header Pelk-Id is missing"},
      {"two ids that differ", set("Nats-Msg-Id", {"a.01767225600000000000.4242.ffffffff"}), "differ"},
      {"no sender", drop("Pelk-From"), "header Pelk-From is missing"},
      {"no target", drop("Pelk-To"), "header Pelk-To is missing"},
      {"no time", drop("Pelk-Sent"), "header Pelk-Sent is missing"},
      {"two targets", set("Pelk-To", {"bob@b.x", "eve@b.x"}), "header Pelk-To is given 2 times"},
      {"new version", set("Pelk-Version", {"2"}), "Pelk-Version '2' is not one this bridge reads"},
      {"local sender", set("Pelk-From", {"alice"}), "Pelk-From 'alice' is no <perch>@<machine>"},
      {"spoofed sender", set("Pelk-From", {"alice@c"}), "Pelk-From names machine 'c' but the subject machine 'a'"},
      {"sender with a path", set("Pelk-From", {"../x@a"}), "is no <perch>@<machine>"},
      {"target elsewhere", set("Pelk-To", {"bob@c"}), "Pelk-To names machine 'c', not this one"},
      {"target with a path", set("Pelk-To", {"../../etc@b.x"}), "is no <perch>@<machine>"},
      {"id of another machine", set("Pelk-Id", {"c.01767225600000000000.4242.0a1b2c3d"}),
       "is no <machine>.<message id> of machine 'a'"},
      {"old id of another machine",
       [](WireMessage& m) {
         // Pelk-Id has to go first: with both headers present and unequal, the message would be
         // refused because they differ and not because of the machine in the old id.
         m.headers.erase("Pelk-Id");
         m.headers["Nats-Msg-Id"] = {"c.01767225600000000000.4242.0a1b2c3d"};
       },
       "is no <machine>.<message id> of machine 'a'"},
      {"id as a path", set("Pelk-Id", {"a.../../x"}), "is no <machine>.<message id>"},
      {"short id", set("Pelk-Id", {"a.1767225600.4242.0a1b2c3d"}), "is no <machine>.<message id>"},
      {"id with capitals", set("Pelk-Id", {"a.01767225600000000000.4242.0A1B2C3D"}), "is no <machine>.<message id>"},
      {"time not RFC 3339", set("Pelk-Sent", {"yesterday"}), "Pelk-Sent 'yesterday' is no RFC 3339 UTC time"},
      {"deferred other than 1", set("Pelk-Deferred", {"yes"}), "Pelk-Deferred 'yes' is not 1"},
      {"control characters shown safely", set("Pelk-From", {"a\n\x1b[2J@a"}), "Pelk-From 'a??[2J@a'"},
  };
  for (const Case& c : cases) {
    // A new good message for each case, so that no change carries over into the next.
    WireMessage wire = write_message(outbound(), "a");
    c.spoil(wire);
    auto read = read_message(wire, "b.x", 1024);
    ASSERT_TRUE(std::holds_alternative<Refusal>(read)) << c.what;
    EXPECT_NE(std::get<Refusal>(read).why.find(c.reason), std::string::npos)
        << c.what << ": " << std::get<Refusal>(read).why;
  }
}

// What an older bridge sent, its id as Nats-Msg-Id, is still read: its messages wait in the stream.
TEST(Wire, AMessageOfAnOlderBridgeIsRead) {
  WireMessage wire = write_message(outbound(), "a");
  // Copied before Pelk-Id is erased, as the value is taken from it.
  wire.headers["Nats-Msg-Id"] = wire.headers.at("Pelk-Id");
  wire.headers.erase("Pelk-Id");
  auto read = read_message(wire, "b.x", 1024);
  ASSERT_TRUE(std::holds_alternative<InboundMessage>(read)) << std::get<Refusal>(read).why;
  EXPECT_EQ(std::get<InboundMessage>(read).id, "a.01767225600000000000.4242.0a1b2c3d");
}

TEST(Wire, OutboundIdsAndTimesHaveOneForm) {
  // The accepted id sits on the edge: 20 digits, a pid of one digit and 8 hex digits.
  EXPECT_TRUE(is_outbound_id("01767225600000000000.1.00000000"));
  // In turn: empty, parts too short, 7 hex digits instead of 8, no pid, a pid of 11 digits, and a
  // letter as the last of the 20 digits.
  for (const char* id : {"", "1.2.3", "01767225600000000000.1.0000000", "01767225600000000000..00000000",
                         "01767225600000000000.12345678901.00000000", "0176722560000000000x.1.00000000"}) {
    EXPECT_FALSE(is_outbound_id(id)) << id;
  }
  EXPECT_TRUE(is_rfc3339_utc("2026-12-31T23:59:59Z"));
  // In turn: no zone, a space instead of the T, an offset instead of the Z (though it means the
  // same time), and empty.
  for (const char* time : {"2026-12-31T23:59:59", "2026-12-31 23:59:59Z", "2026-12-31T23:59:59+00:00", ""}) {
    EXPECT_FALSE(is_rfc3339_utc(time)) << time;
  }
}

}  // namespace
}  // namespace pelk::bridge
