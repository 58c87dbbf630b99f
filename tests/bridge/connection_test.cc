// The bridge's connection against a real server: what libnats 3.4 gets wrong is kept away from it.
#include <atomic>
#include <thread>

#include "bridge/bridge_testing.h"
#include "bridge/nats_client.h"

namespace pelk::bridge::testing {
namespace {

// libnats 3.4's reading thread may be handing a message to a subscription while another thread
// unsubscribes and frees it, and then locks the freed subscription: a crash, or a heap that
// malloc later finds corrupt. Freed at once, the subscriptions below crash this test within
// seconds on this machine.
TEST(Connection, ASubscriptionRetiredWhileMessagesPourInIsFreedSafely) {
  testkit::ScratchDir dir("pelk_bridge_connection");
  NatsServer server(dir.path(), "server");
  Settings settings;
  settings.servers = {server.url()};
  settings.machine = "a";
  Connection connection(settings, nullptr);
  Client flood(server.url());
  std::atomic<bool> stop{false};
  std::thread pouring([&] {
    while (!stop) natsConnection_PublishString(flood.get(), "flood", "x");
  });
  std::size_t rounds = 0, heard = 0;
  for (const auto end = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < end; ++rounds) {
    natsSubscription* raw = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&raw, connection.get(), "flood"), NATS_OK);
    NatsPtr<natsSubscription> subscription(raw);
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, raw, 200) == NATS_OK) ++heard;
    natsMsg_Destroy(message);
    connection.retire(std::move(subscription));
  }
  stop = true;
  pouring.join();
  EXPECT_GT(heard, rounds / 2) << "the subscriptions were not poured into";
}

}  // namespace
}  // namespace pelk::bridge::testing
