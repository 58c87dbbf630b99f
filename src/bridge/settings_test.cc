#include "bridge/settings.h"

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "testkit/scratch_dir.h"

namespace pelk::bridge {
namespace {

TEST(Settings, FileValuesOverTheDefaultsAndBackAgain) {
  Settings read = parse_settings(R"({"servers":["nats://a:4222","tls://b:4443"],"machine":"laptop","creds":"/c",
      "tls_ca":"/ca.pem","max_age_seconds":60,"max_bytes":2048,"replicas":3,"retry_max_seconds":2})",
                                 "bridge.json");
  EXPECT_EQ(read.servers, (std::vector<std::string>{"nats://a:4222", "tls://b:4443"}));
  EXPECT_EQ(read.machine, "laptop");
  EXPECT_EQ(read.creds, fs::path("/c"));
  EXPECT_EQ(read.tls_ca, fs::path("/ca.pem"));
  EXPECT_EQ(read.max_age_seconds, 60);
  EXPECT_EQ(read.max_bytes, 2048);
  EXPECT_EQ(read.replicas, 3);
  EXPECT_EQ(read.retry_max_seconds, 2);
  EXPECT_EQ(read.duplicate_window_seconds, Settings{}.duplicate_window_seconds);
  EXPECT_EQ(parse_settings(encode_settings(read), "again"), read);
  EXPECT_EQ(parse_settings("{}", "empty"), Settings{});
}

TEST(Settings, AFileThatIsWrongIsNamedWithTheKey) {
  struct Case {
    std::string text;
    std::string named;
  } cases[] = {
      {"not json", "bridge.json: not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"server":["nats://a"]})", "unknown key \"server\""},
      {R"({"servers":"nats://a"})", "\"servers\" must be a non-empty list"},
      {R"({"servers":[]})", "\"servers\" must be a non-empty list"},
      {R"({"servers":[1]})", "\"servers\" must be a non-empty string"},
      {R"({"machine":""})", "\"machine\" must be a non-empty string"},
      {R"({"max_age_seconds":"60"})", "\"max_age_seconds\" must be a whole number of at least 1"},
      {R"({"max_age_seconds":0})", "at least 1"},
      {R"({"presence_ttl_seconds":2})", "\"presence_ttl_seconds\" must be a whole number of at least 3"},
      {R"({"max_bytes":1.5})", "\"max_bytes\" must be a whole number"},
  };
  for (const Case& c : cases) {
    try {
      parse_settings(c.text, "bridge.json");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, TheCommandLineWinsOverTheFileAndTheHostNameComesLast) {
  testkit::ScratchDir dir("pelk_settings_test");
  const StateRoot root(dir.path());
  SettingsOverrides none;
  EXPECT_EQ(resolve_settings(root, none, "host").machine, "host");
  EXPECT_THROW(resolve_settings(root, none, "not a name"), Error);

  root.write_file_atomic(root.bridge_settings(),
                         R"({"servers":["nats://file:1"],"machine":"from-file","creds":"/file.creds"})");
  Settings file_only = resolve_settings(root, none, "host");
  EXPECT_EQ(file_only.machine, "from-file");
  EXPECT_EQ(file_only.servers, (std::vector<std::string>{"nats://file:1"}));

  SettingsOverrides line{{"nats://x:1", "nats://y:2"}, "from-line", std::nullopt, "/ca"};
  Settings both = resolve_settings(root, line, "host");
  EXPECT_EQ(both.machine, "from-line");
  EXPECT_EQ(both.servers, line.servers);
  EXPECT_EQ(both.creds, fs::path("/file.creds"));
  EXPECT_EQ(both.tls_ca, fs::path("/ca"));

  SettingsOverrides bad_machine;
  bad_machine.machine = "../etc";
  EXPECT_THROW(resolve_settings(root, bad_machine, "host"), Error);
  SettingsOverrides two_in_one;
  two_in_one.servers = {"nats://a:1,nats://b:2"};
  EXPECT_THROW(resolve_settings(root, two_in_one, "host"), Error);
}

TEST(Settings, RedactHidesEveryUserAndPassword) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:secret@host:4222", "nats://***@host:4222"},
      {"tls://token@host", "tls://***@host"},
      {"cannot connect to nats://u:p@a:1, nats://v:q@b:2/x", "cannot connect to nats://***@a:1, nats://***@b:2/x"},
      {"mail me@example.org", "mail me@example.org"},
      // libnats takes everything up to the last '@' for the user information, '/' and all.
      {"nats://host/path@x", "nats://***@x"},
      {"cannot connect to nats://u:pa/ss@x@h:1: Timeout", "cannot connect to nats://***@h:1: Timeout"},
      {"'nats://u:p@h'", "'nats://***@h'"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.text), c.shown);
}

TEST(Settings, RedactUrlHidesTheUserInformationAsLibnatsReadsIt) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:secret@host:4222", "nats://***@host:4222"},
      {"tls://token@host", "tls://***@host"},
      {"user:secret@host:4222", "***@host:4222"},  // libnats adds nats:// itself
      {"nats://u:pa/ss@x@host", "nats://***@host"},
      {"nats://u:p,q s'\"@host", "nats://***@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.url), c.shown);
}

TEST(Settings, CredentialsAndTlsOptionsAskForTlsAndSayWhy) {
  struct Case {
    const char* what;
    std::vector<std::string> servers;
    std::optional<fs::path> creds, tls_ca;
    bool credentials;
    std::string why;  // "" for no TLS
  } cases[] = {
      {"nothing", {"nats://127.0.0.1:4222"}, {}, {}, false, ""},
      {"a creds file", {"nats://h:1"}, "/c.creds", {}, true, "credentials need TLS (the creds file)"},
      {"a password", {"nats://h:1", "nats://u:p@h:2"}, {}, {}, true, "credentials need TLS (the user and password"},
      {"a token", {"nats://t@h:1"}, {}, {}, true, "credentials need TLS (the user and password or token"},
      {"a password without a scheme", {"u:p@h:1"}, {}, {}, true, "credentials need TLS"},
      {"a CA", {"nats://h:1"}, {}, "/ca.pem", false, "tls_ca asks for TLS"},
      {"a tls:// URL", {"nats://h:1", "TLS://h:2"}, {}, {}, false, "a tls:// server URL asks for TLS"},
      {"credentials and a CA", {"tls://h:1"}, "/c.creds", "/ca.pem", true, "credentials need TLS"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.servers = c.servers;
    settings.creds = c.creds;
    settings.tls_ca = c.tls_ca;
    EXPECT_EQ(has_credentials(settings), c.credentials) << c.what;
    const std::string why = tls_required_by(settings);
    if (c.why.empty()) {
      EXPECT_EQ(why, "") << c.what;
    } else {
      EXPECT_EQ(why.find(c.why), 0u) << c.what << ": " << why;
    }
  }
}

}  // namespace
}  // namespace pelk::bridge
