// The bridge on the network: with credentials the connection is TLS or nothing at all, so that a
// relay on the way sees neither a password nor a message; no secret is shown anywhere; and the
// server permissions of docs/bridge.md let each machine consume only what is for it.
#include <sstream>

#include <nats/nats.h>

#include "bridge/bridge_testing.h"
#include "store/files.h"
#include "testkit/read_file.h"

namespace pelk::bridge::testing {
namespace {

const std::string kPassword = "hunter2-not-for-the-wire";
constexpr auto npos = std::string::npos;

TEST(Security, OverTlsARelayOnTheWaySeesNeitherThePasswordNorAMessage) {
  if (!can_make_tls_files()) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    const char* what;
    bool tls;
  } cases[] = {
      {"TLS and a password", true},
      // The control: the relay does see what goes in the clear.
      {"plain, without credentials", false},
  };
  for (const Case& c : cases) {
    testkit::ScratchDir dir("pelk_bridge_security");
    std::string config, user;
    std::vector<std::string> extra;
    if (c.tls) {
      const TlsFiles tls = make_tls_files(dir.path() / "tls");
      config = tls_config(tls) + "authorization { user: pelk, password: \"" + kPassword + "\" }\n";
      user = "pelk:" + kPassword;
      extra = {"--tls-ca", tls.ca.string()};
    }
    NatsServer server(dir.path(), "server", config);
    Relay relay(server.port());
    Machine a(dir.path(), "a", kQuick), b(dir.path(), "b", kQuick);
    a.setup_perch("alice");
    b.setup_perch("bob");
    for (Machine* machine : {&a, &b}) machine->start_bridge({loopback_url(relay.port(), user)}, extra);
    a.wait_connected();
    b.wait_connected();

    const std::string to_bob = "the figures for bob: 7f3a9c", to_alice = "the answer for alice: 42e1b0";
    a.send("alice", "bob@b", to_bob);
    b.send("bob", "alice@a", to_alice);
    ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") == 1 && a.inbox_count("alice") == 1; }, 20s))
        << c.what << "\n"
        << a.log() << b.log();
    EXPECT_EQ(b.read("bob")[0].body, to_bob) << c.what;
    EXPECT_EQ(a.read("alice")[0].body, to_alice) << c.what;

    const std::string seen = relay.from_clients() + relay.from_server();
    EXPECT_NE(relay.from_server().find("INFO {"), npos) << c.what << ": the relay was not on the way";
    for (const std::string& body : {to_bob, to_alice}) {
      EXPECT_EQ(seen.find(body) != npos, !c.tls) << c.what << ": '" << body << "' in the relay's record";
    }
    if (!c.tls) continue;
    EXPECT_NE(relay.from_server().find("\"tls_required\":true"), npos) << relay.from_server().substr(0, 400);
    EXPECT_EQ(seen.find(kPassword), npos) << "the password crossed the relay in the clear";
    for (const Machine* machine : {&a, &b}) {
      const std::string shown = everything_shown(*machine);
      EXPECT_NE(shown.find("nats://***@127.0.0.1:" + std::to_string(relay.port())), npos) << shown;
      EXPECT_EQ(shown.find(kPassword), npos) << "the password is shown:\n" << shown;
    }
  }
}

TEST(Security, CredentialsAreNeverSentToAServerWithoutTls) {
  if (!can_make_tls_files()) GTEST_SKIP() << "openssl is not installed";
  testkit::ScratchDir dir("pelk_bridge_security");
  const TlsFiles tls = make_tls_files(dir.path() / "tls");
  // It would take the password in the clear: the refusal must be the bridge's.
  NatsServer server(dir.path(), "server", "authorization { user: pelk, password: \"" + kPassword + "\" }\n");
  const fs::path creds = dir.path() / "made-up.creds";
  write_file_atomic(creds, made_up_creds());
  const std::string in_url = "credentials need TLS (the user and password or token in a server URL)";
  struct Case {
    const char* machine;
    std::string before_host;  // the URL up to 127.0.0.1:<port>
    std::vector<std::string> extra;
    std::string secret;  // "" for none
    std::string reason;
  } cases[] = {
      {"password", "nats://pelk:" + kPassword + "@", {}, kPassword, in_url},
      {"password-without-scheme", "pelk:" + kPassword + "@", {}, kPassword, in_url},
      {"token", "nats://a-token-never-sent@", {}, "a-token-never-sent", in_url},
      {"creds", "nats://", {"--creds", creds.string()}, made_up_seed(), "credentials need TLS (the creds file)"},
      {"password-and-ca", "nats://pelk:" + kPassword + "@", {"--tls-ca", tls.ca.string()}, kPassword, in_url},
      {"tls-url", "tls://", {}, "", "a tls:// server URL asks for TLS"},
  };
  for (const Case& c : cases) {
    Relay relay(server.port());
    Machine m(dir.path(), c.machine);
    m.setup_perch("alice");
    m.send("alice", "bob@b", "kept for later");
    m.start_bridge({c.before_host + "127.0.0.1:" + std::to_string(relay.port())}, c.extra);
    const std::optional<process::ExitStatus> ended = m.wait_bridge(20s);
    ASSERT_TRUE(ended) << c.machine << ": the bridge goes on\n" << m.log();
    EXPECT_EQ(ended->code(), 1) << c.machine;
    for (const std::string& said : {"the server does not offer TLS, and " + c.reason, std::string("nothing was sent"),
                                    std::string("Run the server with TLS")}) {
      EXPECT_NE(m.log().find(said), npos) << c.machine << ": no '" << said << "'\n" << m.log();
    }
    ASSERT_TRUE(eventually([&] { return relay.ended() == 1; }, 5s)) << c.machine;
    EXPECT_NE(relay.from_server().find("INFO {"), npos) << c.machine << ": the server was not reached";
    EXPECT_EQ(relay.from_clients(), "") << c.machine << ": the bridge sent something";
    if (!c.secret.empty()) {
      const std::string shown = everything_shown(m);
      EXPECT_EQ(shown.find(c.secret), npos) << c.machine << ": the secret is shown\n" << shown;
    }
    EXPECT_EQ(m.outbox_depth(), 1u) << c.machine << ": the message waits in the outbox";
  }
}

TEST(Security, TheDocumentedPermissionsLetAMachineConsumeOnlyWhatIsForIt) {
  if (!can_make_tls_files()) GTEST_SKIP() << "openssl is not installed";
  testkit::ScratchDir dir("pelk_bridge_permissions");
  const TlsFiles tls = make_tls_files(dir.path() / "tls");
  NatsServer server(dir.path(), "server",
                    tls_config(tls) + "authorization {\n  users = [\n    { user: admin, password: \"admin-pw\" }\n" +
                        sample_user("a", "a-pw") + sample_user("b", "b-pw") + "  ]\n}\n");
  const std::vector<std::string> ca = {"--tls-ca", tls.ca.string()};
  auto as = [&](const std::string& user) { return std::vector<std::string>{loopback_url(server.port(), user)}; };
  Machine a(dir.path(), "a", kQuick), b(dir.path(), "b", kQuick);
  a.setup_perch("alice");
  b.setup_perch("bob");
  auto exchange = [&](const std::string& tag) {
    a.send("alice", "bob@b", tag + " from alice");
    b.send("bob", "alice@a", tag + " from bob");
    ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") == 1 && a.inbox_count("alice") == 1; }, 20s))
        << tag << "\n"
        << a.log() << b.log();
    EXPECT_EQ(b.read("bob")[0].body, tag + " from alice");
    EXPECT_EQ(a.read("alice")[0].body, tag + " from bob");
  };

  // An administrator's first run makes the stream, each machine's consumer and the bucket.
  a.start_bridge(as("admin:admin-pw"), ca);
  b.start_bridge(as("admin:admin-pw"), ca);
  a.wait_connected();
  b.wait_connected();
  exchange("as the administrator");
  a.stop_bridge();
  b.stop_bridge();

  // Each machine as its own user: messages and presence flow as before.
  a.start_bridge(as("a:a-pw"), ca);
  b.start_bridge(as("b:b-pw"), ca);
  a.wait_connected();
  b.wait_connected();
  exchange("as itself");
  EXPECT_TRUE(eventually([&] { return a.knows("bob@b") && b.knows("alice@a"); }, 10s))
      << a.pelk({"list", "--remote"}).stderr_bytes << a.log() << b.log();
  // The sample permits everything else the bridge does; only deleting its consumer when it starts
  // is not (docs/bridge.md), and the consumer is used as it is.
  for (const Machine* machine : {&a, &b}) {
    std::istringstream lines(machine->log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Permissions Violation") == npos) continue;
      EXPECT_NE(line.find("$JS.API.CONSUMER.DELETE.PELK.pelk-" + machine->name() + "\""), npos) << line;
    }
  }

  // While a is away, b's user tries to take what b sends a: by subscribing to a's subject, by
  // pulling a's consumer, and as a bridge that calls itself a.
  a.stop_bridge();
  Client by_hand(loopback_url(server.port(), "b:b-pw"), tls.ca, "_PELK_INBOX.b");
  natsSubscription* subject = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&subject, by_hand.get(), "pelk.to.a.>"), NATS_OK);
  b.send("bob", "alice@a", "for alice only");
  ASSERT_TRUE(eventually([&] { return b.outbox_depth() == 0; }, 10s)) << b.log();
  natsMsg* heard = nullptr;
  EXPECT_EQ(natsSubscription_NextMsg(&heard, subject, 1000), NATS_TIMEOUT) << "b's user heard a's subject";
  natsMsg_Destroy(heard);
  natsSubscription_Destroy(subject);
  const char* pull = R"({"batch":1,"no_wait":true})";
  natsMsg* reply = nullptr;
  EXPECT_EQ(natsConnection_RequestString(&reply, by_hand.get(), "$JS.API.CONSUMER.MSG.NEXT.PELK.pelk-a", pull, 1000),
            NATS_TIMEOUT);
  natsMsg_Destroy(reply);
  reply = nullptr;
  // The same request for its own consumer is answered (no message waits there).
  EXPECT_EQ(natsConnection_RequestString(&reply, by_hand.get(), "$JS.API.CONSUMER.MSG.NEXT.PELK.pelk-b", pull, 5000),
            NATS_OK);
  natsMsg_Destroy(reply);
  const std::string refused = by_hand.errors();
  EXPECT_NE(refused.find("Permissions Violation for Subscription to \"pelk.to.a.>\""), npos) << refused;
  EXPECT_NE(refused.find("Permissions Violation for Publish to \"$JS.API.CONSUMER.MSG.NEXT.PELK.pelk-a\""), npos)
      << refused;

  Machine impostor(dir.path() / "impostor", "a", kQuick);
  impostor.setup_perch("alice");
  impostor.start_bridge(as("b:b-pw"), ca);
  const std::optional<process::ExitStatus> ended = impostor.wait_bridge(30s);
  ASSERT_TRUE(ended) << "the impostor goes on\n" << impostor.log();
  EXPECT_EQ(ended->code(), 1);
  EXPECT_NE(impostor.log().find("this user's permissions are not those of machine 'a'"), npos) << impostor.log();
  EXPECT_EQ(impostor.inbox_count("alice"), 0u);

  // The message waited for a, which takes it as itself.
  a.start_bridge(as("a:a-pw"), ca);
  a.wait_connected();
  ASSERT_TRUE(eventually([&] { return a.inbox_count("alice") == 1; }, 20s)) << a.log();
  EXPECT_EQ(a.read("alice")[0].body, "for alice only");
}

}  // namespace
}  // namespace pelk::bridge::testing
