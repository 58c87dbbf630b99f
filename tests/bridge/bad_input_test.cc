// What comes from the network or from its operator wrong: messages published by hand that fail
// the checks, a machine that no bridge serves, a server that refuses the credentials. Each is
// named clearly and nothing is written.
#include "bridge/bridge_testing.h"
#include "store/files.h"

namespace pelk::bridge::testing {
namespace {

// Good headers but for `from` and `to`; the `n` makes the id, which JetStream de-duplicates, differ.
std::map<std::string, std::string> headers(const std::string& from, const std::string& to, int n) {
  // n ends the second part of the id, so 1 and 2 give two ids and neither message is dropped as a
  // repeat of the other. Each caller must pass its own n.
  return {{"Nats-Msg-Id", "a.0176722560000000000" + std::to_string(n) + ".4242.0a1b2c3d"},
          {"Pelk-Version", "1"},
          {"Pelk-From", from},
          {"Pelk-To", to},
          {"Pelk-Sent", "2026-01-01T00:00:00Z"}};
}

TEST(BadInput, MessagesThatFailTheChecksAreRefusedAndTheRestStillFlows) {
  testkit::ScratchDir dir("pelk_bridge_bad_input");
  NatsServer server(dir.path(), "server");
  // Only b gets a size limit. The oversized case sends 100000 bytes against its 65536.
  Machine a(dir.path(), "a"), b(dir.path(), "b", R"({"max_message_bytes":65536})");
  a.setup_perch("alice");
  b.setup_perch("bob");
  // b's bridge alone runs while the bad messages are published; a's is started later, for the good
  // one.
  b.start_bridge({server.url()});
  b.wait_connected();

  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    std::string data;
    std::string reason;  // as the bridge's log gives it
  } cases[] = {
      {"malformed", {}, "{\"from\":\"alice\"}\nhello", "header Pelk-Version is missing"},
      {"oversized", headers("alice@a", "bob@b", 1), std::string(100000, 'x'), "larger than the limit of 65536"},
      {"for another machine", headers("alice@a", "bob@c", 2), "x", "Pelk-To names machine 'c', not this one"},
      {"sender spoofed", headers("alice@c", "bob@b", 3), "x",
       "Pelk-From names machine 'c' but the subject machine 'a'"},
      {"path as a perch", headers("alice@a", "../../x@b", 4), "x", "Pelk-To '../../x@b' is no <perch>@<machine>"},
  };
  Client client(server.url());
  // The subject always says from a to b, whatever the headers claim. That is what makes the sender
  // alice@c and the receiver bob@c contradictions.
  for (const Case& c : cases) client.publish("pelk.to.b.from.a", c.headers, c.data);
  // Refusals happen in the bridge's own time, so the count is awaited before the log is searched.
  // It must reach the number of cases exactly.
  ASSERT_TRUE(eventually([&] { return b.status().status->refused == std::size(cases); }, 10s)) << b.log();
  for (const Case& c : cases) EXPECT_NE(b.log().find(c.reason), std::string::npos) << c.what << "\n" << b.log();

  a.start_bridge({server.url()});
  a.wait_connected();
  // Sent the normal way after five refusals, to show that they have not stopped the flow.
  a.send("alice", "bob@b", "a good one");
  ASSERT_TRUE(eventually([&] { return b.inbox_count("bob") == 1; }, 10s)) << a.log() << b.log();
  EXPECT_EQ(b.read("bob")[0].body, "a good one");
  EXPECT_FALSE(fs::exists(b.root().path() / "pelkery" / "x"));
  // Awaited separately, because the message may be in the inbox before the status counts it.
  EXPECT_TRUE(eventually([&] { return b.status().status->delivered == 1; }, 5s));
}

TEST(BadInput, AMessageForAMachineThatNoBridgeServesIsSaidAndWritesNothing) {
  testkit::ScratchDir dir("pelk_bridge_bad_input");
  NatsServer server(dir.path(), "server");
  Machine a(dir.path(), "a");
  a.setup_perch("alice");
  a.start_bridge({server.url()});
  a.wait_connected();
  const process::Output sent = a.pelk({"send", "bob@nowhere", "alice"}, "lost?");
  // Sending still succeeds: the absent bridge is a remark on stderr, not an error, as one may come
  // later.
  EXPECT_TRUE(sent.status.success()) << sent.stderr_bytes;
  EXPECT_NE(sent.stderr_bytes.find("no bridge of machine 'nowhere' is present now"), std::string::npos)
      << sent.stderr_bytes;
  ASSERT_TRUE(eventually([&] { return a.log().find("no bridge present") != std::string::npos; }, 10s)) << a.log();
  EXPECT_NE(a.log().find("for machine 'nowhere'"), std::string::npos) << a.log();
  // Checked after the log line, by which time the bridge has handed the message on.
  EXPECT_EQ(a.outbox_depth(), 0u) << "it waits in the stream, for that machine's bridge";

  // Names that no machine can have: refused before anything is spooled.
  for (const char* target : {"bob@no where", "bob@", "bob@a@b", "bob@../x", "bob@-x"}) {
    const process::Output refused = a.pelk({"send", target, "alice"}, "x");
    // A malformed target is a usage error with exit code 2, unlike the well-formed "nowhere"
    // above, which is accepted.
    EXPECT_EQ(refused.status.code(), 2) << target;
    EXPECT_NE(refused.stderr_bytes.find("invalid target machine name"), std::string::npos) << refused.stderr_bytes;
  }
  // The depth was 0 before the loop, so any refused message that was spooled would show here.
  EXPECT_EQ(a.outbox_depth(), 0u);
}

// Credentials go over TLS only (security_test.cc), so the server that refuses them speaks TLS.
TEST(BadInput, AServerThatRefusesTheCredentialsStopsTheBridgeWithTheReasonAndNoSecret) {
  if (!can_make_tls_files()) GTEST_SKIP() << "openssl is not installed";
  testkit::ScratchDir dir("pelk_bridge_bad_input");
  const TlsFiles tls = make_tls_files(dir.path() / "tls");
  // The server accepts just this one user and password, so both a wrong password and a creds file
  // are turned away.
  NatsServer server(dir.path(), "server", tls_config(tls) + "authorization { user: pelk, password: the-right-one }\n");
  const fs::path creds = dir.path() / "made-up.creds";
  write_file_atomic(creds, made_up_creds());
  struct Case {
    const char* what;
    // Each case has its own machine, so the second starts with an empty outbox and a log of its
    // own.
    const char* machine;
    std::string url;
    std::vector<std::string> extra;
    // The text that must not turn up in anything the bridge shows: the password in the URL, or the
    // seed in the creds file.
    std::string secret;
  } cases[] = {
      {"a wrong password",
       "a-password",
       loopback_url(server.port(), "pelk:a-wrong-one"),
       {"--tls-ca", tls.ca.string()},
       "a-wrong-one"},
      {"a creds file",
       "a-creds",
       server.url(),
       {"--tls-ca", tls.ca.string(), "--creds", creds.string()},
       made_up_seed()},
  };
  for (const Case& c : cases) {
    Machine a(dir.path(), c.machine);
    a.setup_perch("alice");
    // Sent before the bridge starts, so that a message is already waiting when the server refuses.
    a.send("alice", "bob@b", "kept");
    a.start_bridge({c.url}, c.extra);
    // The bridge must give up by itself; no value means that it was still running after 20 s.
    std::optional<process::ExitStatus> ended = a.wait_bridge(20s);
    ASSERT_TRUE(ended) << c.what << ": the bridge goes on\n" << a.log();
    EXPECT_EQ(ended->code(), 1) << c.what;
    EXPECT_NE(a.log().find("Authorization Violation"), std::string::npos) << c.what << "\n" << a.log();
    // Searched as a whole, because a secret could show up in other places than the log.
    const std::string shown = everything_shown(a);
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << c.what << ": the secret is shown\n" << shown;
    // A refused login must not cost the message: it is still there for a later run with the right
    // credentials.
    EXPECT_EQ(a.outbox_depth(), 1u) << "the message waits in the outbox";
  }
}

}  // namespace
}  // namespace pelk::bridge::testing
