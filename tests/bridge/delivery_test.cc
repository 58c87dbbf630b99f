// Two machines, one server: what is sent arrives whole, once, in each sender's order.
#include <thread>

#include "bridge_testing.h"

namespace pelk::bridge::testing {
namespace {

constexpr const char* kQuick = R"({"retry_max_seconds":1,"presence_ttl_seconds":3})";

class TwoMachines : public ::testing::Test {
 protected:
  TwoMachines() : server_(dir_.path(), "server"), a_(dir_.path(), "a", kQuick), b_(dir_.path(), "b", kQuick) {
    a_.setup_perch("alice");
    b_.setup_perch("bob");
  }
  void SetUp() override {
    a_.start_bridge({server_.url()});
    b_.start_bridge({server_.url()});
    a_.wait_connected();
    b_.wait_connected();
  }

  testkit::ScratchDir dir_{"pelk_bridge_test"};
  NatsServer server_;
  Machine a_, b_;
};

TEST_F(TwoMachines, EachKindOfMessageArrivesWholeAndAReplyComesBack) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  struct Sent {
    std::string body;
    bool deferred;
  } sent[] = {{"hello bob\n", false}, {"later, quietly", true}, {binary, false}, {big, false}, {"", false}};
  for (const Sent& s : sent) a_.spool("alice", "bob@b", s.body, s.deferred);

  ASSERT_TRUE(wait_until([&] { return b_.inbox_count("bob") >= std::size(sent); }, 20s)) << a_.log() << b_.log();
  std::vector<Received> received = b_.inbox("bob");
  ASSERT_EQ(received.size(), std::size(sent));
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].body, sent[i].body) << "message " << i;
    EXPECT_EQ(received[i].from, "alice@a");
    EXPECT_EQ(received[i].name.ends_with(".deferred"), sent[i].deferred) << received[i].name;
    EXPECT_EQ(received[i].sent.size(), std::string("2026-01-01T00:00:00Z").size());
  }

  b_.spool("bob", "alice@a", "thanks");
  ASSERT_TRUE(wait_until([&] { return a_.inbox_count("alice") == 1; }, 10s)) << b_.log();
  EXPECT_EQ(a_.inbox("alice")[0].from, "bob@b");
  EXPECT_EQ(a_.inbox("alice")[0].body, "thanks");
  EXPECT_EQ(a_.outbox_depth(), 0u);
  EXPECT_EQ(b_.outbox_depth(), 0u);

  // Each bridge reports what it did and sees the other machine's perches.
  ASSERT_TRUE(wait_until([&] { return a_.status().status->published == std::size(sent); }, 5s));
  ASSERT_TRUE(wait_until([&] { return !b_.status().status->machines.empty(); }, 5s));
  const BridgeStatus status = *b_.status().status;
  EXPECT_EQ(status.delivered, std::size(sent));
  EXPECT_EQ(status.duplicates, 0u);
  EXPECT_EQ(status.machines[0].machine, "a");
  EXPECT_EQ(status.machines[0].perches, (std::vector<RemotePerch>{{"alice", "alive"}}));
}

TEST_F(TwoMachines, AThousandMessagesEachWayArriveOnceInEachSendersOrder) {
  constexpr std::size_t kCount = 1000;
  std::thread from_a([&] {
    for (std::size_t i = 0; i < kCount; ++i) a_.spool("alice", "bob@b", "a " + std::to_string(i));
  });
  std::thread from_b([&] {
    for (std::size_t i = 0; i < kCount; ++i) b_.spool("bob", "alice@a", "b " + std::to_string(i));
  });
  from_a.join();
  from_b.join();
  ASSERT_TRUE(wait_until([&] { return b_.inbox_count("bob") >= kCount && a_.inbox_count("alice") >= kCount; }, 60s))
      << "to bob " << b_.inbox_count("bob") << ", to alice " << a_.inbox_count("alice") << "\n" << a_.log() << b_.log();
  std::this_thread::sleep_for(500ms);  // nothing more may come
  const Tally to_b = tally(b_.inbox("bob"), {{"a", kCount}});
  const Tally to_a = tally(a_.inbox("alice"), {{"b", kCount}});
  std::printf("a to b: sent %zu, %s\nb to a: sent %zu, %s\n", kCount, to_b.describe().c_str(), kCount, to_a.describe().c_str());
  EXPECT_TRUE(to_b.clean()) << to_b.describe();
  EXPECT_TRUE(to_a.clean()) << to_a.describe();
}

}  // namespace
}  // namespace pelk::bridge::testing
