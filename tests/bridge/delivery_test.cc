// Two machines, one server, as a user drives them: pelk send <perch>@<machine> on one, pelk read
// and pelk poll on the other. What is sent arrives whole, once, in each sender's order.
#include <nlohmann/json.hpp>

#include "bridge/bridge_testing.h"
#include "bridge/wire.h"

namespace pelk::bridge::testing {
namespace {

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
  for (const Sent& s : sent) a_.send("alice", "bob@b", s.body, s.deferred);

  ASSERT_TRUE(eventually([&] { return b_.inbox_count("bob") >= std::size(sent); }, 20s)) << a_.log() << b_.log();
  std::vector<Received> received = b_.read("bob");
  ASSERT_EQ(received.size(), std::size(sent));
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].body, sent[i].body) << "message " << i;
    EXPECT_EQ(received[i].from, "alice@a");
    EXPECT_EQ(received[i].deferred, sent[i].deferred) << "message " << i;
    EXPECT_TRUE(is_rfc3339_utc(received[i].sent)) << received[i].sent;
  }

  // bob answers the sender that pelk read named; alice's poller hands the answer out.
  const process::Output replied = b_.pelk({"reply", "alice@a", "bob"}, "thanks");
  EXPECT_TRUE(replied.status.success()) << replied.stderr_bytes;
  EXPECT_EQ(replied.stderr_bytes.substr(0, 16), "REPLIED:alice@a\n");
  const process::Output polled = a_.pelk({"poll", "alice", "--once", "--timeout", "20"});
  EXPECT_TRUE(polled.status.success()) << polled.stderr_bytes << a_.log() << b_.log();
  EXPECT_EQ(polled.stdout_bytes, "__REPLY_TO__:bob@b\nthanks\n");
  EXPECT_EQ(a_.outbox_depth(), 0u);
  EXPECT_EQ(b_.outbox_depth(), 0u);

  // Each bridge reports what it did in its status file, which it rewrites every second.
  ASSERT_TRUE(eventually([&] { return a_.status().status->published == std::size(sent); }, 5s));
  ASSERT_TRUE(eventually([&] { return b_.status().status->delivered == std::size(sent); }, 5s))
      << b_.status().status->delivered;
  EXPECT_EQ(b_.status().status->duplicates, 0u);
}

TEST_F(TwoMachines, PresenceTellsAPerchThatNoMachineHasAndDoctorReportsTheBridge) {
  ASSERT_TRUE(eventually([&] { return a_.knows("bob@b"); }, 10s)) << a_.pelk({"list", "--remote"}).stderr_bytes;
  const process::Output json = a_.pelk({"list", "--remote", "--json"});
  const nlohmann::json machines = nlohmann::json::parse(json.stdout_bytes).at("machines");
  ASSERT_EQ(machines.size(), 1u) << json.stdout_bytes;
  EXPECT_EQ(machines[0].at("machine"), "b");
  EXPECT_EQ(machines[0].at("perches"),
            nlohmann::json::parse(R"([{"id":"bob@b","status":"active","listening":false}])"));

  const process::Output refused = a_.pelk({"send", "carol@b", "alice"}, "x");
  EXPECT_EQ(refused.status.code(), 1);
  EXPECT_EQ(refused.stderr_bytes.substr(0, 17), "NO_PERCH:carol@b\n") << refused.stderr_bytes;
  EXPECT_EQ(a_.outbox_depth(), 0u);

  // A perch set up on b is known on a within seconds, and a send to it goes through.
  b_.setup_perch("carol");
  ASSERT_TRUE(eventually([&] { return a_.knows("carol@b"); }, 10s)) << a_.log();
  a_.send("alice", "carol@b", "welcome");
  ASSERT_TRUE(eventually([&] { return b_.inbox_count("carol") == 1; }, 10s)) << a_.log() << b_.log();
  // Gone from the outbox once the server's acknowledgement came back, which may be after it arrived.
  ASSERT_TRUE(eventually([&] { return a_.outbox_depth() == 0; }, 5s));

  const process::Output doctor = a_.pelk({"doctor"});
  EXPECT_TRUE(doctor.status.success()) << doctor.stderr_bytes;
  EXPECT_NE(doctor.stderr_bytes.find("bridge: running, machine 'a', pid "), std::string::npos) << doctor.stderr_bytes;
  EXPECT_NE(doctor.stderr_bytes.find(", connected to " + server_.url() + "\n  outbox: empty\n"), std::string::npos)
      << doctor.stderr_bytes;

  // A stopped bridge: a send still succeeds, waits in the outbox, and doctor says so.
  a_.stop_bridge();
  const process::Output waits = a_.pelk({"send", "bob@b", "alice"}, "while down");
  EXPECT_TRUE(waits.status.success()) << waits.stderr_bytes;
  EXPECT_EQ(waits.stderr_bytes,
            "SENT:bob@b\npelk: no bridge runs here; the message waits in the outbox until pelk bridge sends it\n");
  const process::Output down = a_.pelk({"doctor"});
  EXPECT_EQ(down.status.code(), 1);
  EXPECT_NE(down.stderr_bytes.find("bridge: not running (pelk bridge starts it)\n  outbox: 1 message waiting"),
            std::string::npos)
      << down.stderr_bytes;
  a_.start_bridge({server_.url()});
  ASSERT_TRUE(eventually([&] { return b_.inbox_count("bob") == 1; }, 15s)) << a_.log() << b_.log();
  EXPECT_EQ(b_.read("bob")[0].body, "while down");
}

TEST_F(TwoMachines, AThousandMessagesEachWayArriveOnceInEachSendersOrder) {
  constexpr std::size_t kCount = 1000;
  Sender from_a(a_, "alice", "bob@b", "a", kCount), from_b(b_, "bob", "alice@a", "b", kCount);
  ASSERT_EQ(from_a.finish(), "");
  ASSERT_EQ(from_b.finish(), "");
  ASSERT_TRUE(eventually([&] { return b_.inbox_count("bob") >= kCount && a_.inbox_count("alice") >= kCount; }, 60s))
      << "to bob " << b_.inbox_count("bob") << ", to alice " << a_.inbox_count("alice") << "\n"
      << a_.log() << b_.log();
  std::this_thread::sleep_for(500ms);  // nothing more may come
  const Tally to_b = tally(b_.read("bob"), {{"a", kCount}});
  const Tally to_a = tally(a_.read("alice"), {{"b", kCount}});
  std::printf("a to b: sent %zu, %s\nb to a: sent %zu, %s\n", kCount, to_b.describe().c_str(), kCount,
              to_a.describe().c_str());
  EXPECT_TRUE(to_b.clean()) << to_b.describe();
  EXPECT_TRUE(to_a.clean()) << to_a.describe();
}

}  // namespace
}  // namespace pelk::bridge::testing
