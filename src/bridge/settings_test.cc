#include "settings.h"

#include <gtest/gtest.h>

#include "error.h"
#include "files.h"
#include "scratch_dir.h"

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

  root.write_file_atomic(root.bridge_settings(), R"({"servers":["nats://file:1"],"machine":"from-file","creds":"/file.creds"})");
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
      {"nats://host/path@x", "nats://host/path@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.text), c.shown);
}

}  // namespace
}  // namespace pelk::bridge
