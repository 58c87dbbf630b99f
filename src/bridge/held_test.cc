/*
 * Drives a HeldArea over a scratch directory: messages are held in batches, released per perch,
 * dropped past a bound and read back. A second area opened on the same directory shows what
 * reached the files, as opposed to what the first object remembers. The sending machine decides
 * the subdirectory and whose bound a message counts against, while release goes by the perch it is
 * addressed to.
 */
#include "bridge/held.h"

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "support/small_file_system.h"
#include "testkit/scratch_dir.h"

namespace pelk::bridge {
namespace {

// A message from `machine` for `to`, numbered `n` in its id and body.
InboundMessage from(const std::string& machine, const std::string& to, int n, std::size_t size = 8) {
  std::string body = std::to_string(n);
  // Pads the number with dots, so 4 at size 8 becomes 4 and seven dots; released() cuts at the
  // first dot to get the number back.
  body.resize(size, '.');
  char id[64];
  std::snprintf(id, sizeof id, "%s.%020d.1.0a1b2c3d", machine.c_str(), n);
  // Odd numbers are deferred, which released() checks against the body. The id depends on machine
  // and number alone, so a test can name a message without knowing its perch or size.
  return InboundMessage{id, Address{"alice", machine}, to, "2026-01-01T00:00:00Z", n % 2 == 1, body};
}

class Held : public ::testing::Test {
 protected:
  HeldArea open(HeldBounds bounds = {100, 1 << 20}) const { return HeldArea(root_, dir(), bounds); }
  fs::path dir() const { return bridge_dir_ / "held"; }
  // What `area` hands out for `perch`, as "<machine>:<n>".
  static std::vector<std::string> released(HeldArea& area, const std::string& perch) {
    std::vector<std::string> got;
    area.release(perch, [&](const InboundMessage& m) {
      got.push_back(*m.from.machine + ":" + m.body.substr(0, m.body.find('.')));
      EXPECT_EQ(m.to, perch);
      EXPECT_EQ(m.deferred, std::stoi(m.body) % 2 == 1) << m.id;
    });
    return got;
  }

  testkit::ScratchDir scratch_{"pelk_held_test"};
  StateRoot root_{scratch_.path()};
  fs::path bridge_dir_ = scratch_.path() / "bridge";
};

TEST_F(Held, WhatIsHeldOutlivesTheBridgeAndLeavesInArrivalOrderPerPerch) {
  {
    // The first area is destroyed at the end of this scope, so the counts below come from the
    // files.
    HeldArea area = open();
    EXPECT_TRUE(area.hold({from("a", "bob", 1), from("c", "bob", 2), from("a", "zoe", 3)}).empty());
    EXPECT_TRUE(area.hold({from("a", "bob", 4)}).empty());
  }
  HeldArea area = open();
  EXPECT_EQ(area.count(), 4u);
  EXPECT_TRUE(area.holds(from("c", "bob", 2).id));
  EXPECT_FALSE(area.holds(from("c", "bob", 5).id));
  EXPECT_TRUE(area.holds_for("zoe"));
  EXPECT_EQ(area.perches(), (std::vector<std::string>{"bob", "zoe"}));
  const std::vector<HeldFigures> figures = area.figures();
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].messages, 3u);
  EXPECT_TRUE(is_rfc3339_utc(figures[0].since)) << figures[0].since;

  // c:2 stands between two of a's messages: the order is that of arrival across machines, not
  // machine by machine.
  EXPECT_EQ(released(area, "bob"), (std::vector<std::string>{"a:1", "c:2", "a:4"}));
  EXPECT_FALSE(area.holds_for("bob"));
  // Gone from the files too, and zoe's message kept whole.
  HeldArea again = open();
  EXPECT_EQ(again.count(), 1u);
  EXPECT_EQ(released(again, "zoe"), (std::vector<std::string>{"a:3"}));
  EXPECT_EQ(open().count(), 0u);
  for (const char* machine : {"a", "c"}) EXPECT_TRUE(fs::is_empty(dir() / machine)) << machine;
}

TEST_F(Held, PastItsBoundAMachineLosesItsOldestAndNoOtherMachinesMessages) {
  // Each case sends 1 to 7 from machine a: 1 and 2 in one batch, 3 to 7 in the next. With a count
  // bound of 4, messages 1 to 3 go. With 300 bytes and bodies of 100, exactly three stay, so
  // reaching the bound is allowed and only bodies count. A bound of 2 cuts into the arriving batch
  // itself, and a bound of 6 takes message 1 but leaves 2 from the same batch.
  struct Case {
    const char* what;
    HeldBounds bounds;
    std::size_t size;  // of each body
    std::vector<int> kept;
  } cases[] = {
      {"by count", {4, 1 << 20}, 8, {4, 5, 6, 7}},
      {"by bytes", {100, 3 * 100}, 100, {5, 6, 7}},
      {"a flood larger than the bound at once", {2, 1 << 20}, 8, {6, 7}},
      {"the front of a batch", {6, 1 << 20}, 8, {2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    HeldArea area = open(c.bounds);
    // Machine c's message is the oldest of all, so it would be the first to go if machines shared
    // one bound.
    EXPECT_TRUE(area.hold({from("c", "bob", 100, c.size)}).empty()) << c.what;
    std::vector<DroppedMessage> dropped = area.hold({from("a", "bob", 1, c.size), from("a", "zoe", 2, c.size)});
    std::vector<InboundMessage> flood;
    for (int n = 3; n <= 7; ++n) flood.push_back(from("a", n % 2 ? "bob" : "zoe", n, c.size));
    for (const DroppedMessage& d : area.hold(flood)) dropped.push_back(d);

    std::vector<std::string> expected_dropped;
    for (int n = 1; n <= 7; ++n) {
      if (std::find(c.kept.begin(), c.kept.end(), n) == c.kept.end()) expected_dropped.push_back(from("a", "x", n).id);
    }
    std::vector<std::string> dropped_ids;
    for (const DroppedMessage& d : dropped) {
      EXPECT_EQ(d.machine, "a") << c.what;
      dropped_ids.push_back(d.id);
    }
    std::sort(dropped_ids.begin(), dropped_ids.end());
    EXPECT_EQ(dropped_ids, expected_dropped) << c.what;
    // What is kept is the newest, read back from the files; machine c's message is untouched.
    HeldArea again = open(c.bounds);
    EXPECT_TRUE(again.holds(from("c", "bob", 100).id)) << c.what;
    EXPECT_EQ(again.count(), c.kept.size() + 1) << c.what;
    for (int n : c.kept) EXPECT_TRUE(again.holds(from("a", "x", n).id)) << c.what << ": " << n;
  }
}

TEST_F(Held, AReleaseThatFailsKeepsWhatWasNotHandedOver) {
  HeldArea area = open();
  area.hold({from("a", "bob", 1), from("a", "bob", 2), from("a", "bob", 3)});
  int calls = 0;
  EXPECT_THROW(area.release("bob",
                            [&](const InboundMessage&) {
                              // The first call has returned by now, so message 1 counts as handed
                              // over; the throw leaves 2, the one in hand, and 3 behind it.
                              if (++calls == 2) throw failure("the disk is full");
                            }),
               Error);
  HeldArea again = open();
  EXPECT_FALSE(again.holds(from("a", "bob", 1).id));
  EXPECT_EQ(released(again, "bob"), (std::vector<std::string>{"a:2", "a:3"}));
}

TEST_F(Held, ATemporaryLeftByACrashGoesAndAnUnreadableBatchIsSetAsideAndNamed) {
  open().hold({from("a", "bob", 1)});
  write_file_atomic(dir() / "a" / ".00000000000000000001.held.tmp", "half");
  // Well-formed JSON, but its only message has a number for its id and no other field.
  write_file_atomic(dir() / "a" / "00000000000000000002.held", "{\"messages\":[{\"id\":1}]}\n");
  HeldArea area = open();
  EXPECT_EQ(area.count(), 1u);
  ASSERT_EQ(area.notes().size(), 1u);
  EXPECT_NE(area.notes()[0].find("00000000000000000002.held is unreadable"), std::string::npos) << area.notes()[0];
  EXPECT_FALSE(fs::exists(dir() / "a" / ".00000000000000000001.held.tmp"));
  EXPECT_TRUE(fs::exists(dir() / "a" / "00000000000000000002.held.unreadable"));
  EXPECT_TRUE(open().notes().empty()) << "said once";
}

TEST_F(Held, OnAFullDiskNothingIsHeldAndOnceThereIsRoomItIs) {
  testing::SmallFileSystem small(bridge_dir_, "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.error() << ")";
  HeldArea area = open({100, 1 << 20});
  // Together the bodies take 80000 bytes, more than the 65536 of the file system, while one of
  // 40000 fits. The batch is refused whole, and the same area can still take the first message
  // alone.
  const std::vector<InboundMessage> big = {from("a", "bob", 1, 40000), from("a", "bob", 2, 40000)};
  EXPECT_THROW(area.hold(big), Error);
  EXPECT_FALSE(area.holds(big[0].id));
  EXPECT_EQ(open().count(), 0u);
  EXPECT_TRUE(area.hold({big[0]}).empty());
  EXPECT_TRUE(open().holds(big[0].id));
}

}  // namespace
}  // namespace pelk::bridge
