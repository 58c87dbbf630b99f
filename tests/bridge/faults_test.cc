// Faults while messages flow: a bridge killed, the server stopped, the receiving perch missing,
// a server of a cluster lost. The messages go out with pelk send and are judged by pelk read: in
// every case nothing is lost and nothing arrives twice.
#include "bridge/bridge_testing.h"

namespace pelk::bridge::testing {
namespace {

class Faults : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& servers, Machine& machine) {
    machine.start_bridge(servers);
    machine.wait_connected(30s);
  }
  // alice on a and bob on b, each bridge connected to `server`.
  void start_both(const NatsServer& server, Machine& a, Machine& b) {
    a.setup_perch("alice");
    b.setup_perch("bob");
    start({server.url()}, a);
    start({server.url()}, b);
  }
  // Waits for `count` messages from a to bob and judges what pelk read hands out. The logs are
  // read when a check fails, so that they tell what happened while it waited.
  void expect_all_once_in_order(const Machine& b, std::size_t count, const std::function<std::string()>& logs) {
    ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") >= count; }, 90s))
        << b.inbox_count("bob") << " of " << count << " arrived\n"
        << logs();
    std::this_thread::sleep_for(500ms);
    const Tally figures = tally(b.read("bob"), {{"a", count}});
    std::printf("%s: sent %zu, %s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(), count,
                figures.describe().c_str());
    EXPECT_TRUE(figures.clean()) << figures.describe() << "\n" << logs();
  }
  testkit::ScratchDir dir_{"pelk_bridge_faults"};
};

struct KillCase {
  const char* name;
  bool kill_sender;
};

class KilledBridge : public Faults, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledBridge, StartedAgainItLosesAndRepeatsNothing) {
  NatsServer server(dir_.path(), "server");
  Machine a(dir_.path(), "a", kQuick), b(dir_.path(), "b", kQuick);
  start_both(server, a, b);
  constexpr std::size_t kCount = 1000;
  {
    Sender sender(a, "alice", "bob@b", "a", kCount);
    ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") >= 300; }, 30s)) << a.log() << b.log();
    Machine& victim = GetParam().kill_sender ? a : b;
    EXPECT_EQ(victim.stop_bridge(SIGKILL).signal(), SIGKILL);
    std::this_thread::sleep_for(300ms);
    start({server.url()}, victim);
    ASSERT_EQ(sender.finish(), "");
  }
  expect_all_once_in_order(b, kCount, [&] { return a.log() + b.log(); });
}

INSTANTIATE_TEST_SUITE_P(Bridge, KilledBridge, ::testing::Values(KillCase{"sender", true}, KillCase{"receiver", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(Faults, TheServerStoppedForTenSecondsLosesAndRepeatsNothing) {
  NatsServer server(dir_.path(), "server");
  Machine a(dir_.path(), "a", kQuick), b(dir_.path(), "b", kQuick);
  start_both(server, a, b);
  constexpr std::size_t kCount = 1000;
  {
    Sender sender(a, "alice", "bob@b", "a", kCount);
    ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") >= 200; }, 30s)) << a.log() << b.log();
    server.stop();
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(a.bridge_running() && b.bridge_running());
    EXPECT_FALSE(a.status().status->connected);
    server.start();
    ASSERT_EQ(sender.finish(), "");
  }
  expect_all_once_in_order(b, kCount, [&] { return a.log() + b.log() + server.log(); });
  EXPECT_NE(a.log().find("disconnected"), std::string::npos) << a.log();
}

TEST_F(Faults, MessagesForAMissingPerchWaitUntilItIsSetUp) {
  NatsServer server(dir_.path(), "server");
  Machine a(dir_.path(), "a", kQuick), b(dir_.path(), "b", kQuick);
  a.setup_perch("alice");
  // Sent before a's bridge knew that b has no bob (once it knows, pelk send refuses instead).
  constexpr std::size_t kCount = 20;
  for (std::size_t i = 0; i < kCount; ++i) a.send("alice", "bob@b", "a " + std::to_string(i));
  start({server.url()}, b);
  start({server.url()}, a);
  auto waiting = [&] {
    StatusRead read = b.status();
    return read.status && read.status->waiting.size() == 1 && read.status->waiting[0].messages == kCount;
  };
  ASSERT_TRUE(eventually(waiting, 20s)) << b.log();
  EXPECT_EQ(b.status().status->waiting[0].perch, "bob");
  EXPECT_FALSE(fs::exists(b.root().top_perch("bob"))) << "nothing is written for a perch that is missing";
  EXPECT_NE(b.log().find("messages for perch 'bob' are held: there is no such perch on this machine (pelk setup bob)"),
            std::string::npos)
      << b.log();
  const process::Output doctor = b.pelk({"doctor"});
  EXPECT_EQ(doctor.status.code(), 1);
  EXPECT_NE(doctor.stderr_bytes.find("  waiting for perch 'bob': 20 messages from the network since "),
            std::string::npos)
      << doctor.stderr_bytes;

  b.setup_perch("bob");
  expect_all_once_in_order(b, kCount, [&] { return b.log(); });
  EXPECT_TRUE(eventually([&] { return b.status().status->waiting.empty(); }, 5s));
}

// A status file that cannot be written after the bridge connected (a directory in its place) is
// a logged retry: messages still flow, and the status comes back once it can be written.
TEST_F(Faults, AStatusFileThatCannotBeWrittenIsRetriedWhileMessagesFlow) {
  NatsServer server(dir_.path(), "server");
  Machine a(dir_.path(), "a", kQuick), b(dir_.path(), "b", kQuick);
  start_both(server, a, b);
  const fs::path status = b.root().path() / "bridge" / "status.json";
  // The bridge rewrites the file every second; take its place until it is a directory.
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        fs::remove(status, ec);
        fs::create_directory(status, ec);
        return fs::is_directory(status);
      },
      10s));
  ASSERT_TRUE(
      eventually([&] { return b.log().find("; the status is written again every second") != std::string::npos; }, 10s))
      << b.log();
  a.send("alice", "bob@b", "while the status is stuck");
  ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") == 1; }, 20s)) << a.log() << b.log();
  EXPECT_TRUE(b.bridge_running());

  fs::remove(status);
  ASSERT_TRUE(eventually([&] { return b.log().find("the status file is written again") != std::string::npos; }, 10s))
      << b.log();
  EXPECT_TRUE(b.status().status.has_value());
  EXPECT_EQ(b.stop_bridge().code(), 0) << b.log();
}

TEST_F(Faults, AClusterWithReplicatedStreamsLosingOneServerLosesNothing) {
  int routes[3] = {free_port(), free_port(), free_port()};
  std::vector<std::unique_ptr<NatsServer>> servers;
  for (int i = 0; i < 3; ++i) {
    std::string config = "server_name: n" + std::to_string(i) +
                         "\ncluster {\n  name: pelk\n  listen: 127.0.0.1:" + std::to_string(routes[i]) +
                         "\n  routes: [";
    for (int j = 0; j < 3; ++j) {
      if (j != i)
        config +=
            std::string(config.ends_with("[") ? " " : ", ") + "nats-route://127.0.0.1:" + std::to_string(routes[j]);
    }
    servers.push_back(std::make_unique<NatsServer>(dir_.path(), "n" + std::to_string(i), config + " ]\n}\n"));
  }
  std::vector<std::string> urls;
  for (const auto& server : servers) urls.push_back(server->url());
  const std::string settings = R"({"retry_max_seconds":1,"presence_ttl_seconds":3,"replicas":3})";
  Machine a(dir_.path(), "a", settings), b(dir_.path(), "b", settings);
  a.setup_perch("alice");
  b.setup_perch("bob");
  start(urls, a);
  start(urls, b);
  constexpr std::size_t kCount = 300;
  {
    Sender sender(a, "alice", "bob@b", "a", kCount);
    ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") >= 100; }, 60s)) << a.log() << b.log();
    servers[0].reset();  // SIGKILL
    ASSERT_EQ(sender.finish(), "");
  }
  expect_all_once_in_order(b, kCount, [&] { return a.log() + b.log(); });
}

}  // namespace
}  // namespace pelk::bridge::testing
