// A hostile machine: a NATS user of its own with the documented permissions (docs/bridge.md),
// driven by hand. It floods another machine with junk for a perch that is not there, rolls up the
// presence bucket, publishes another machine's message ids; and the machines' own files are
// broken under their bridges (a full disk, a linked outbox). Nothing is lost, and each bridge goes
// on or ends cleanly with exit 1 and the reason.
#include <atomic>
#include <cstdio>

#include <nats/nats.h>

#include "bridge/bridge_testing.h"
#include "bridge/settings.h"
#include "store/error.h"
#include "store/files.h"
#include "store/outbox.h"
#include "support/small_file_system.h"
#include "testkit/read_file.h"

namespace pelk::bridge::testing {
namespace {

constexpr auto npos = std::string::npos;
using Clock = std::chrono::steady_clock;

// Good headers of a message from `from` to `to`, with the id `id`.
std::map<std::string, std::string> headers(const std::string& id, const std::string& from, const std::string& to) {
  return {{"Pelk-Id", id},
          {"Pelk-Version", "1"},
          {"Pelk-From", from},
          {"Pelk-To", to},
          {"Pelk-Sent", "2026-01-01T00:00:00Z"}};
}
// An id of `machine`'s form, numbered `n`.
std::string id_of(const std::string& machine, std::size_t n) {
  char id[64];
  std::snprintf(id, sizeof id, "%s.%020zu.4242.0a1b2c3d", machine.c_str(), n);
  return id;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_tls_files()) GTEST_SKIP() << "openssl is not installed";
  }
  // The stream, the consumers and the bucket, made by an administrator's --prepare.
  void prepare(const PermittedServer& server, const std::vector<std::string>& machines) {
    for (const std::string& name : machines) {
      Machine admin(dir_.path() / "admin", name);
      std::vector<std::string> args = {"bridge", "--prepare", "--machine", name, "--server", server.as("admin")[0]};
      for (const std::string& arg : server.ca()) args.push_back(arg);
      const process::Output out = admin.pelk(args);
      ASSERT_EQ(out.status.code(), 0) << out.stderr_bytes;
    }
  }
  void start(const PermittedServer& server, Machine& machine) {
    machine.start_bridge(server.as(machine.name()), server.ca());
    machine.wait_connected(30s);
  }
  testkit::ScratchDir dir_{"pelk_bridge_hostile"};
};

TEST_F(Hostile, AFloodOfJunkForAMissingPerchStallsNoRealMessage) {
  PermittedServer server(dir_.path(), {"b", "c", "h"});
  prepare(server, {"b", "c"});
  Machine b(dir_.path(), "b", kQuick), c(dir_.path(), "c", kQuick);
  b.setup_perch("bob");
  c.setup_perch("carol");
  start(server, b);
  start(server, c);
  ASSERT_TRUE(eventually([&] { return c.knows("bob@b"); }, 15s)) << c.log();
  // Both bridges have settled once a message went through.
  c.send("carol", "bob@b", "the first");
  ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") == 1; }, 30s)) << b.log() << c.log();
  EXPECT_EQ(b.read("bob")[0].body, "the first");

  constexpr std::size_t kJunk = 10000;
  Client hostile(server.as("h")[0], server.tls.ca, "_PELK_INBOX.h");
  std::atomic<bool> halfway{false};
  std::thread flood([&] {
    for (std::size_t i = 0; i < kJunk; ++i) {
      hostile.publish_fast("pelk.to.b.from.h", headers(id_of("h", i), "eve@h", "nosuch@b"),
                           "junk " + std::to_string(i));
      if (i == kJunk / 2) halfway = true;
    }
    hostile.flush();
  });
  while (!halfway) std::this_thread::yield();
  const auto sent = Clock::now();
  c.send("carol", "bob@b", "the real one");
  const bool arrived = eventually([&] { return b.inbox_count("bob") == 1; }, 30s, 5ms);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  flood.join();
  std::printf("the real message sent during a flood of %zu junk messages reached its inbox after %lld ms\n", kJunk,
              static_cast<long long>(delay.count()));
  ASSERT_TRUE(arrived) << b.log();
  EXPECT_LT(delay, 2s) << b.log();
  EXPECT_EQ(b.read("bob")[0].body, "the real one");

  // The junk is held, as much as the bound lets, and the rest dropped oldest first with a note.
  const std::size_t bound = Settings{}.held_max_messages;
  ASSERT_TRUE(eventually(
      [&] {
        const StatusRead read = b.status();
        return read.status && read.status->waiting.size() == 1 && read.status->waiting[0].messages == bound &&
               read.status->dropped.size() == 1 && read.status->dropped[0].messages == kJunk - bound;
      },
      60s))
      << b.log();
  EXPECT_NE(b.log().find("dropped "), npos) << b.log();
  const process::Output doctor = b.pelk({"doctor"});
  EXPECT_EQ(doctor.status.code(), 1);
  EXPECT_NE(doctor.stderr_bytes.find("waiting for perch 'nosuch': " + std::to_string(bound) + " messages"), npos)
      << doctor.stderr_bytes;
  EXPECT_NE(doctor.stderr_bytes.find("dropped: " + std::to_string(kJunk - bound) + " messages from machine 'h'"), npos)
      << doctor.stderr_bytes;

  // Once the perch is set up, what was kept arrives, the newest of the junk, in order.
  b.setup_perch("nosuch");
  ASSERT_TRUE(eventually([&] { return b.inbox_count("nosuch") == bound; }, 60s)) << b.log();
  const std::vector<Received> junk = b.read("nosuch");
  for (std::size_t i = 0; i < junk.size(); ++i) {
    ASSERT_EQ(junk[i].body, "junk " + std::to_string(kJunk - bound + i)) << i;
  }
  EXPECT_TRUE(b.bridge_running());
}

TEST_F(Hostile, NoMachineRollsUpOrOverwritesAnothersPresence) {
  PermittedServer server(dir_.path(), {"b", "c", "h"});
  Machine b(dir_.path(), "b", kQuick), c(dir_.path(), "c", kQuick);
  b.setup_perch("bob");
  c.setup_perch("carol");
  {
    // The stream and the bucket as an earlier bridge made them: roll-ups allowed.
    Client admin(server.as("admin")[0], server.tls.ca);
    jsStreamConfig stream;
    jsStreamConfig_Init(&stream);
    const char* subjects[] = {"pelk.to.>"};
    stream.Name = "PELK";
    stream.Subjects = subjects;
    stream.SubjectsLen = 1;
    stream.Retention = js_WorkQueuePolicy;
    stream.Storage = js_FileStorage;
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = "PELK_PRESENCE";
    config.History = 1;
    config.TTL = 3LL * 1000000000;
    kvStore* kv = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, admin.get(), nullptr), NATS_OK);
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_AddStream(&info, js, &stream, nullptr, nullptr), NATS_OK) << nats_GetLastError(nullptr);
    jsStreamInfo_Destroy(info);
    ASSERT_EQ(js_CreateKeyValue(&kv, js, &config), NATS_OK) << nats_GetLastError(nullptr);
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
  }
  // A machine's user may not change it: its bridge stops and says what an administrator runs.
  b.start_bridge(server.as("b"), server.ca());
  const std::optional<process::ExitStatus> ended = b.wait_bridge(30s);
  ASSERT_TRUE(ended) << b.log();
  EXPECT_EQ(ended->code(), 1);
  EXPECT_NE(b.log().find("an administrator changes it, once, with: pelk bridge --prepare --machine b --server nats://"),
            npos)
      << b.log();
  prepare(server, {"b", "c"});
  start(server, b);
  start(server, c);
  ASSERT_TRUE(eventually([&] { return c.knows("bob@b"); }, 15s)) << c.log();

  // h rolls up its own key, again and again, and writes b's: c knows bob@b all along.
  Client hostile(server.as("h")[0], server.tls.ca, "_PELK_INBOX.h");
  const std::string value = R"({"machine":"h","updated":"2026-01-01T00:00:00Z","perches":[]})";
  std::size_t samples = 0, known = 0;
  std::string refused;
  for (const auto end = Clock::now() + 6s; Clock::now() < end; ++samples) {
    refused = hostile.try_publish("$KV.PELK_PRESENCE.h", {{"Nats-Rollup", "all"}}, value);
    EXPECT_NE(refused, "") << "the roll-up was stored";
    hostile.publish_fast("$KV.PELK_PRESENCE.b", {}, R"({"machine":"b","updated":"2026-01-01T00:00:00Z","perches":[]})");
    if (c.knows("bob@b")) ++known;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("roll-up refused: %s; c knew bob@b in %zu of %zu samples\n", refused.c_str(), known, samples);
  EXPECT_EQ(known, samples);
  EXPECT_NE(hostile.errors().find("Permissions Violation for Publish to \"$KV.PELK_PRESENCE.b\""), npos)
      << hostile.errors();
  EXPECT_TRUE(b.bridge_running() && c.bridge_running());
}

TEST_F(Hostile, AnotherMachinesIdTakesNothingFromIt) {
  PermittedServer server(dir_.path(), {"a", "b", "h"});
  prepare(server, {"a", "b"});
  Machine a(dir_.path(), "a", kQuick), b(dir_.path(), "b", kQuick);
  a.setup_perch("alice");
  b.setup_perch("bob");
  // b's message waits in its outbox, its id known to h (ids are not secret: h could see them).
  b.send("bob", "alice@a", "bob's own");
  const std::string id = "b." + outbound_id(Outbox(b.root()).queued().at(0));
  Client hostile(server.as("h")[0], server.tls.ca, "_PELK_INBOX.h");
  // As the stream's de-duplication id and as pelk's, on h's own subject: stored, for a to refuse.
  hostile.publish(
      "pelk.to.a.from.h",
      [&] {
        auto taken = headers(id, "eve@h", "alice@a");
        taken["Nats-Msg-Id"] = id;
        return taken;
      }(),
      "h's, under b's id");
  // On b's subject: the server refuses it.
  EXPECT_NE(hostile.try_publish("pelk.to.a.from.b", headers(id, "bob@b", "alice@a"), "h as b"), "");
  // A message of an earlier bridge (its id as Nats-Msg-Id only) waits in the stream too.
  Client admin(server.as("admin")[0], server.tls.ca);
  auto older = headers(id_of("b", 7), "bob@b", "alice@a");
  older.erase("Pelk-Id");
  older["Nats-Msg-Id"] = id_of("b", 7);
  admin.publish("pelk.to.a.from.b", older, "from an earlier bridge");

  start(server, a);
  start(server, b);
  ASSERT_TRUE(eventually([&] { return a.inbox_count("alice") == 2 && b.outbox_depth() == 0; }, 20s))
      << a.log() << b.log();
  const std::vector<Received> received = a.read("alice");
  EXPECT_EQ(received[0].body, "from an earlier bridge");
  EXPECT_EQ(received[1].body, "bob's own");
  EXPECT_EQ(received[1].from, "bob@b");
  EXPECT_TRUE(eventually([&] { return a.status().status->refused == 1; }, 5s));
  EXPECT_NE(a.log().find("is no <machine>.<message id> of machine 'h'"), npos) << a.log();
  std::printf("h's message under b's id refused by a; b's message with that id delivered: %s\n",
              received[1].body.c_str());
}

// The receiving machine's disk fills while messages come, for a perch it has and one it has not;
// then there is room again.
TEST_F(Hostile, AFullDiskOnEitherSideLosesNothingAndTheBridgesGoOn) {
  PermittedServer server(dir_.path(), {"a", "b"});
  prepare(server, {"a", "b"});
  Machine a(dir_.path(), "a", kQuick), b(dir_.path(), "b", kQuick);
  pelk::testing::SmallFileSystem a_disk(a.root().path(), "1m"), b_disk(b.root().path(), "1m");
  if (!a_disk.mounted() || !b_disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << a_disk.error() << b_disk.error() << ")";
  }
  a.setup_perch("alice");
  b.setup_perch("bob");
  start(server, a);
  start(server, b);
  const std::string big(100 << 10, 'x');
  // b's disk is full: what comes waits on the server.
  auto fill = [](const Machine& m) {
    for (int i = 0;; ++i) {
      try {
        write_file_atomic(m.root().path() / ("filler" + std::to_string(i)), std::string(64 << 10, 'f'));
      } catch (const Error&) {
        return;
      }
    }
  };
  fill(b);
  for (int i = 0; i < 5; ++i) a.send("alice", "bob@b", std::to_string(i) + " " + big);
  for (int i = 0; i < 3; ++i) a.send("alice", "nosuch@b", "held " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return b.log().find("No space left on device") != npos; }, 20s)) << b.log();
  EXPECT_TRUE(b.bridge_running());
  // a's disk is full: a send fails and says so; what was sent before goes out.
  fill(a);
  const process::Output refused = a.pelk({"send", "bob@b", "alice"}, big);
  EXPECT_NE(refused.status.code(), 0);
  EXPECT_NE(refused.stderr_bytes.find("nothing was delivered"), npos) << refused.stderr_bytes;
  ASSERT_TRUE(eventually([&] { return a.outbox_depth() == 0; }, 20s)) << a.log();
  EXPECT_TRUE(a.bridge_running());

  for (const Machine* m : {&a, &b}) {
    for (const auto& entry : fs::directory_iterator(m->root().path())) {
      if (entry.path().filename().string().starts_with("filler")) fs::remove(entry.path());
    }
  }
  ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") == 5; }, 60s)) << b.log();
  std::vector<std::string> order;
  for (const Received& message : b.read("bob")) {
    order.push_back(message.body.substr(0, message.body.find(' ')));
    EXPECT_EQ(message.body.substr(message.body.find(' ') + 1), big) << order.back() << " is not whole";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  b.setup_perch("nosuch");
  ASSERT_TRUE(eventually([&] { return b.inbox_count("nosuch") == 3; }, 30s)) << b.log();
  std::printf("full disks: b took its 5 messages and held 3 once it had room, a's bridge sent what it had; both ran\n");
  EXPECT_TRUE(a.bridge_running() && b.bridge_running());
  EXPECT_EQ(a.stop_bridge().code(), 0);
  EXPECT_EQ(b.stop_bridge().code(), 0);
}

// outbox/ or outbox/new replaced by a link under a running bridge, on the machine that sends and on
// the one that receives: the bridge ends with exit 1 and the reason, and nothing is lost once the
// link is gone and the bridge runs again. A directory in place of the status file only holds the
// status back.
TEST_F(Hostile, ALinkedOutboxEndsTheBridgeCleanlyAndLosesNothing) {
  PermittedServer server(dir_.path(), {"a", "b"});
  prepare(server, {"a", "b"});
  Machine a(dir_.path(), "a", kQuick), b(dir_.path(), "b", kQuick);
  a.setup_perch("alice");
  b.setup_perch("bob");
  start(server, a);
  start(server, b);

  const fs::path status = bridge_paths(b.root()).status();
  fs::remove(status);
  fs::create_directory(status);
  a.send("alice", "bob@b", "a 0");
  ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") == 1; }, 20s)) << b.log();
  EXPECT_TRUE(eventually([&] { return b.log().find("the status is written again every second") != npos; }, 10s))
      << b.log();
  fs::remove(status);
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(status); }, 10s)) << b.log();
  EXPECT_TRUE(b.bridge_running());

  struct Case {
    const char* what;
    Machine* machine;
    const char* linked;  // below the state root
  } cases[] = {
      {"the sender's outbox/new", &a, "outbox/new"},
      {"the receiver's outbox", &b, "outbox"},
  };
  std::size_t sent = 1;
  for (const Case& c : cases) {
    Outbox(c.machine->root()).make_queue();
    for (int i = 0; i < 20; ++i) a.send("alice", "bob@b", "a " + std::to_string(sent++));
    const fs::path linked = c.machine->root().path() / c.linked, real = linked.string() + ".real";
    fs::rename(linked, real);
    fs::create_directory_symlink(real, linked);
    // A send from the linked side now meets the link: its bridge ends at once.
    if (c.machine == &a) {
      EXPECT_NE(a.pelk({"send", "bob@b", "alice"}, "refused").status.code(), 0) << c.what;
    }
    const std::optional<process::ExitStatus> ended = c.machine->wait_bridge(30s);
    ASSERT_TRUE(ended) << c.what << ": the bridge goes on\n" << c.machine->log();
    EXPECT_EQ(ended->code(), 1) << c.what;
    EXPECT_NE(c.machine->log().find("is a symbolic link"), npos) << c.what << "\n" << c.machine->log();
    EXPECT_NE(c.machine->log().find("the bridge stops (exit 1)"), npos) << c.what << "\n" << c.machine->log();
    fs::remove(linked);
    fs::rename(real, linked);
    start(server, *c.machine);
    for (int i = 0; i < 5; ++i) a.send("alice", "bob@b", "a " + std::to_string(sent++));
  }
  ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") >= sent; }, 60s)) << a.log() << b.log();
  std::this_thread::sleep_for(500ms);
  const Tally figures = tally(b.read("bob"), {{"a", sent}});
  std::printf("linked outboxes: sent %zu, %s\n", sent, figures.describe().c_str());
  EXPECT_TRUE(figures.clean()) << figures.describe() << "\n" << a.log() << b.log();
}

}  // namespace
}  // namespace pelk::bridge::testing
