// What pelk writes stays below its state root and is private to its user: links planted in the
// store are refused rather than followed, the root itself may be reached through a link, and
// every directory is 0700 and every file 0600 whatever the umask.
#include <sys/stat.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelk_process/pelk_testing.h"
#include "store/files.h"
#include "store/session.h"

namespace pelk {
namespace {

using namespace testing;

const std::string kMessage = "{\"from\":\"s\",\"sent\":\"2026-01-01T00:00:00Z\"}\nearlier\n";

// A store with a live perch p that holds a message and an orphaned worker, a live sender s, and
// beside the store what a planted link points to: a directory that looks like a perch (with an
// orphaned worker of its own) and a file that holds a record.
class StoreConfinement : public ::testing::Test {
 protected:
  StoreConfinement() {
    home_.seed("p", record("p", live_pid(), "listener", "s"));
    home_.seed("s", record("s", live_pid(), "listener", "s"));
    home_.seed("p/nested/p-w1", record("p-w1", kDeadPid, "working"), /*ready=*/false);
    write_file_atomic(home_.perch("p") / "inbox" / "00000000000000000001.1.00000000.msg", kMessage);
    make_dirs(outside() / "inbox");
    make_dirs(outside() / "nested" / "p-w9" / "inbox");
    write_file_atomic(outside() / "nested" / "p-w9" / "info.json", record("p-w9", kDeadPid, "working"));
    write_file_atomic(outside() / "info.json", record("p", live_pid()));
    touch_file(outside() / "ready");
    write_file_atomic(outside() / "file", record("p", live_pid()));
  }
  fs::path outside() const { return home_.home() / "outside"; }

  PelkHome home_;
};

struct PlantedLink {
  std::string link;  // below the state root; replaced by a link to `outside` (or to outside/file)
  bool to_file;
  std::vector<std::string> argv;
  std::string env;  // NAME=value, or empty
  std::string input;
  int exit_code;
  bool says_link;  // the refusal names the link
  friend void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.link << ", pelk " << c.argv.front(); }
};

class LinksPlanted : public StoreConfinement, public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(LinksPlanted, AreNotWrittenThrough) {
  const PlantedLink& c = GetParam();
  fs::path link = home_.root() / c.link;
  fs::remove_all(link);
  fs::create_directories(link.parent_path());
  fs::create_symlink(c.to_file ? outside() / "file" : outside(), link);
  const fs::path pending = home_.perch("p") / "inbox" / "00000000000000000001.1.00000000.msg";
  const bool pending_kept = fs::exists(pending);  // unless the link took the inbox's place
  const auto before = testkit::tree_state(outside());

  process::Command command = home_.pelk(c.argv).input(c.input);
  if (!c.env.empty()) command.env(c.env.substr(0, c.env.find('=')), c.env.substr(c.env.find('=') + 1));
  process::Output out = command.output();
  EXPECT_EQ(out.status.code(), c.exit_code) << out.stderr_bytes;
  if (c.says_link) {
    EXPECT_NE(out.stderr_bytes.find(link.string() + " is a symbolic link"), std::string::npos) << out.stderr_bytes;
  }
  const auto after = testkit::tree_state(outside());
  EXPECT_TRUE(before == after) << "written through the link:\n" << testkit::tree_difference(before, after);
  if (pending_kept) {
    EXPECT_EQ(read_file(pending), kMessage) << "the pending message was lost";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, LinksPlanted,
    ::testing::Values(
        PlantedLink{"pelkery", false, {"setup", "q"}, "", "", 1, true},
        PlantedLink{"pelkery/p", false, {"setup", "p"}, "", "", 1, true},
        PlantedLink{"pelkery/p", false, {"deliver", "p", "s"}, "", "body", 1, true},
        PlantedLink{"pelkery/p", false, {"stop", "p"}, "", "", 1, true},
        PlantedLink{"pelkery/p", false, {"poll", "p", "--once"}, "", "", 1, true},
        PlantedLink{"pelkery/p/inbox", false, {"deliver", "p", "s"}, "", "body", 1, true},
        PlantedLink{"pelkery/p/inbox", false, {"poll", "p", "--once"}, "", "", 1, true},
        PlantedLink{"pelkery/p/inbox", false, {"setup", "p"}, "", "", 1, true},
        PlantedLink{"pelkery/p/tmp", false, {"send", "p", "s"}, "", "body", 1, true},
        PlantedLink{"pelkery/p/read", false, {"poll", "p", "--once"}, "", "", 1, true},
        PlantedLink{"pelkery/p/claimed", false, {"poll", "p", "--once"}, "", "", 1, true},
        PlantedLink{"pelkery/p/poller.lock", true, {"poll", "p", "--once"}, "", "", 1, true},
        PlantedLink{"pelkery/p/poller.lock", true, {"poll", "p", "--setup", "--once"}, "", "", 1, true},
        PlantedLink{
            "pelkery/p/nested", false, {"hook-subagent-start"}, "PELK_PARENT_ID=p", R"({"session_id":"s"})", 0, true},
        PlantedLink{"pelkery/p/nested", false, {"doctor", "--fix"}, "", "", 1, true},
        PlantedLink{"pelkery/p/.working-counter.lock",
                    true,
                    {"hook-subagent-start"},
                    "PELK_PARENT_ID=p",
                    R"({"session_id":"s"})",
                    0,
                    true},
        PlantedLink{"sessions", false, {"setup", "q"}, "PELK_SESSION_ID=s2", "", 1, true},
        PlantedLink{"sessions", false, {"cleanup-session"}, "", R"({"session_id":"s"})", 0, true},
        PlantedLink{"trash", false, {"doctor", "--fix"}, "", "", 1, true},
        // A link in the place of a file is replaced or removed as an entry; its target stays as it was.
        PlantedLink{"pelkery/p/info.json", true, {"stop", "p"}, "", "", 0, false},
        PlantedLink{"pelkery/p/ready", true, {"stop", "p"}, "", "", 0, false},
        PlantedLink{"pelkery/p/.working-counter",
                    true,
                    {"hook-subagent-start"},
                    "PELK_PARENT_ID=p",
                    R"({"session_id":"s"})",
                    0,
                    false}),
    [](const ::testing::TestParamInfo<PlantedLink>& param) {
      std::string name = param.param.link + "_" + param.param.argv.front() + "_" + std::to_string(param.index);
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(StoreConfinement, TheStateRootMayBeReachedThroughALink) {
  fs::path linked_home = home_.home() / "linked";
  fs::create_directory_symlink(home_.root(), linked_home);
  auto pelk = [&](std::vector<std::string> argv) { return home_.pelk(argv).env("QEV_HOME", linked_home.string()); };
  EXPECT_EQ(pelk({"setup", "r"}).output().status.code(), 0);
  EXPECT_EQ(pelk({"deliver", "r", "s"}).input("through the link\n").output().status.code(), 0);
  process::Output polled = pelk({"poll", "r", "--once"}).output();
  EXPECT_EQ(polled.status.code(), 0) << polled.stderr_bytes;
  EXPECT_EQ(polled.stdout_bytes, "__REPLY_TO__:s\nthrough the link\n");

  // A state root that does not exist yet is created through the links in its path.
  fs::path fresh = linked_home / "fresh";
  process::Output made = home_.pelk({"setup", "r"}).env("QEV_HOME", fresh.string()).output();
  EXPECT_EQ(made.status.code(), 0) << made.stderr_bytes;
  EXPECT_TRUE(fs::is_directory(home_.root() / "fresh" / "pelkery" / "r" / "inbox"));
}

TEST(StoreModes, AreOwnerOnlyWhateverTheUmask) {
  PelkHome home;
  mode_t old = ::umask(0);
  auto run = [&](std::vector<std::string> argv, std::string env = "", std::string input = "") {
    process::Command command = home.pelk(argv).input(input);
    if (!env.empty()) command.env(env.substr(0, env.find('=')), env.substr(env.find('=') + 1));
    process::Output out = command.output();
    EXPECT_TRUE(out.status.code() == 0 || argv.front() == "doctor") << argv.front() << ": " << out.stderr_bytes;
  };
  // Everything pelk creates: root, store, perch, inbox, tmp, read, record, ready, messages, session
  // files, the working counter and its lock, nested workers, trash.
  run({"setup", "p"}, "PELK_SESSION_ID=s");
  run({"send", "p", "s"}, "", "hello\n");
  run({"send", "p", "s", "--deferred"}, "", "later\n");
  run({"poll", "p", "--once"});
  run({"deliver", "p", "s"}, "", "pending\n");
  run({"hook-subagent-start"}, "PELK_PARENT_ID=p", R"({"session_id":"s","agent_id":"a"})");
  run({"hook-subagent-start"}, "PELK_PARENT_ID=p", R"({"session_id":"s","agent_id":"b"})");
  remove_file(home.perch("p") / "nested" / "p-w2" / "ready");
  run({"doctor", "--fix"});
  run({"stop", "p"});
  ::umask(old);

  std::size_t dirs = 0, files = 0;
  for (const auto& [path, node] : testkit::tree_state(home.home())) {
    if (node.kind == 'd') {
      ++dirs;
      EXPECT_EQ(node.mode, 0700u) << path;
    } else {
      ++files;
      EXPECT_EQ(node.kind, 'f') << path;
      EXPECT_EQ(node.mode, 0600u) << path;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* made : {".qev/sessions/s.json", ".qev/pelkery/p/read", ".qev/pelkery/p/tmp",
                           ".qev/pelkery/p/.working-counter", ".qev/pelkery/p/nested/p-w1/info.json", ".qev/trash"}) {
    EXPECT_TRUE(fs::exists(home.home() / made)) << made << " was not made, so its mode went unchecked";
  }
}

}  // namespace
}  // namespace pelk
