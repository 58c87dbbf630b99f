#include "store/session.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

class ResolveCallerTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.root(); }
  Store store() const { return temp_.store(); }
  // As the process environment is read: an empty variable is no variable.
  void set_session(const std::string& value) {
    environment_.session_id = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  Perch resolve() const { return resolve_caller(store(), environment_); }

  // Every path below the test directory, to show that a failed resolution wrote nothing.
  std::set<std::string> tree() const {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) paths.insert(entry.path().string());
    return paths;
  }

  // Resolution must fail with exit 1 (2 for an invalid id) and the marker text, and leave the
  // tree as it was.
  void expect_clean_failure(const std::string& why, Exit exit = Exit::Failure) {
    std::set<std::string> before = tree();
    try {
      Perch perch = resolve();
      ADD_FAILURE() << why << ": resolved to '" << perch.id << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.exit(), exit) << why << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Could not determine your perch", 0), 0u) << why << ": " << e.what();
    }
    EXPECT_EQ(tree(), before) << why;
  }

  testing::TempStore temp_;
  const fs::path dir_ = temp_.dir();
  Environment environment_;
};

TEST_F(ResolveCallerTest, ASessionFileNamesTheCallersPerch) {
  store().setup("me", ::getpid(), "s1");
  store().setup("other", ::getpid(), "s2");
  write_session_file(store().root(), "s1", "me");
  write_session_file(store().root(), "s2", "other");
  set_session("s1");
  Perch perch = resolve();
  EXPECT_EQ(perch.id, "me");
  EXPECT_EQ(perch.paths.dir, root() / "pelkery/me");
}

// A perch set up in a session is what that session's commands find; set up without one it
// keeps the session it had and no session file is written.
TEST_F(ResolveCallerTest, ASetupForASessionIsFoundThroughIt) {
  Perch perch = setup_for_session(store(), "me", ::getpid(), "s1");
  EXPECT_EQ(perch.paths.dir, root() / "pelkery/me");
  EXPECT_TRUE(path_exists(perch.paths.ready()));
  set_session("s1");
  EXPECT_EQ(resolve().id, "me");

  setup_for_session(store(), "me", ::getpid(), std::nullopt);
  EXPECT_EQ(store().read_record(perch).record->session_id(), "s1");
  std::set<std::string> sessions;
  for (const auto& entry : fs::directory_iterator(root() / "sessions")) sessions.insert(entry.path().filename());
  EXPECT_EQ(sessions, std::set<std::string>{"s1.json"});

  setup_for_session(store(), "other", ::getpid(), "s1");
  EXPECT_EQ(resolve().id, "other") << "the session moves to the perch set up last";
}

TEST_F(ResolveCallerTest, ANestedWorkerIsFoundBelowItsParent) {
  make_dirs(root() / "pelkery/par/nested/par-w1/inbox");
  write_session_file(store().root(), "s", "par-w1");
  set_session("s");
  Perch perch = resolve();
  EXPECT_EQ(perch.paths.dir, root() / "pelkery/par/nested/par-w1");
  EXPECT_EQ(perch.nested_parent, "par");
}

TEST_F(ResolveCallerTest, NoSessionVariable) {
  store().setup("me", ::getpid(), "");
  environment_.session_id.reset();
  expect_clean_failure("unset");
  set_session("");
  expect_clean_failure("empty");
}

TEST_F(ResolveCallerTest, NoStateRootIsNotCreated) {
  set_session("s");
  expect_clean_failure("no state root");
  EXPECT_FALSE(path_exists(root()));
}

// Each hostile session id has a file where an unchecked path would land, naming a real perch.
TEST_F(ResolveCallerTest, SessionIdsThatAreNoPathComponentAreRefused) {
  store().setup("me", ::getpid(), "");
  write_file_atomic(root() / "x.json", R"({"pelk_id":"me"})");
  write_file_atomic(root() / "sessions.json", R"({"pelk_id":"me"})");
  make_dirs(root() / "sessions");
  write_file_atomic(root() / "sessions/a\nb.json", R"({"pelk_id":"me"})");
  write_file_atomic(root() / "sessions/.hidden.json", R"({"pelk_id":"me"})");
  const std::vector<std::string> sessions = {"../x", "a\nb", ".hidden", "a/../../x", "..", std::string(65, 's')};
  for (const std::string& session : sessions) {
    set_session(session);
    expect_clean_failure("session id '" + session + "'", Exit::Usage);
  }
}

TEST_F(ResolveCallerTest, MissingOrUnusableSessionFiles) {
  store().setup("me", ::getpid(), "");
  make_dirs(root() / "sessions/dir.json");
  struct Case {
    std::string session;
    std::optional<std::string> file;  // nullopt: no file
  } cases[] = {
      {"absent", std::nullopt},
      {"dir", std::nullopt},  // a directory where the file should be
      {"empty", ""},
      {"truncated", R"({"pelk_id":"m)"},
      {"array", R"(["me"])"},
      {"number", R"({"pelk_id":42})"},
      {"null", R"({"pelk_id":null})"},
      {"other_key", R"({"id":"me"})"},
      {"nul_byte", std::string("{\"pelk_id\":\"me\0\"}", 17)},
  };
  for (const Case& c : cases) {
    if (c.file) write_file_atomic(store().root().session_file(c.session), *c.file);
  }
  for (const Case& c : cases) {
    set_session(c.session);
    expect_clean_failure("session " + c.session);
  }
}

TEST_F(ResolveCallerTest, APerchIdThatIsNoPathComponentIsRefused) {
  // What an unchecked id would resolve to: directories that do exist.
  make_dirs(dir_ / "etc");
  make_dirs(root() / "pelkery/a/b");
  const std::vector<std::string> ids = {"../../etc", "../..", "/tmp", "a/b", ".", "", "me\n", std::string(65, 'p')};
  for (const std::string& id : ids) {
    write_session_file(store().root(), "s", id);
    set_session("s");
    expect_clean_failure("perch id '" + id + "'");
  }
}

// A perch that another live session holds is refused to a claimant that has a session of its own,
// before anything is written, unless the claimant takes it over; every other claim sets it up for
// the claimant.
TEST(ClaimPerch, AnotherLiveSessionsPerchIsRefusedUnlessTakenOver) {
  const std::string live = pelk::testing::live_pid();
  struct Case {
    std::string why;
    std::optional<std::string> session;
    bool takeover = false;
    std::string holder_pid;
    bool ready = true;
    std::string holders_file_names = "p";  // what the holder's session file names
    bool refused = false;
  } cases[] = {
      {"another live session holds it", "s1", false, live, true, "p", true},
      {"taken over", "s1", true, live},
      {"the holder's own session", "s2", false, live},
      {"a claimant without a session", std::nullopt, false, live},
      {"the holder's process has ended", "s1", false, pelk::testing::kDeadPid},
      {"the perch is stopped", "s1", false, live, false},
      {"the holder's session has moved on", "s1", false, live, true, "q"},
  };
  for (const Case& c : cases) {
    pelk::testing::TempStore t;
    const Store store = t.store();
    const fs::path record =
        t.seed("p", pelk::testing::record("p", c.holder_pid, "listener", "s2"), c.ready) / "info.json";
    write_session_file(store.root(), "s2", c.holders_file_names);
    const std::optional<std::string> before = read_file(record);
    const Claimant claimant{.pid = ::getppid(), .session = c.session, .takeover = c.takeover};
    try {
      const Perch perch = claim_perch(store, "p", claimant);
      EXPECT_FALSE(c.refused) << c.why;
      const RecordRead read = store.read_record(perch);
      EXPECT_EQ(read.record->pid(), claimant.pid) << c.why;
      EXPECT_EQ(read.record->session_id(), c.session.value_or("s2")) << c.why;
      EXPECT_TRUE(store.is_ready(perch)) << c.why;
      if (c.session) {
        EXPECT_EQ(read_session_file(store.root(), *c.session), "p") << c.why;
      }
    } catch (const Error& e) {
      EXPECT_TRUE(c.refused) << c.why << ": " << e.what();
      EXPECT_EQ(e.exit(), Exit::Failure) << c.why;
      EXPECT_NE(std::string(e.what()).find("perch 'p' belongs to session s2 (pid " + live + "), which is live"),
                std::string::npos)
          << e.what();
      EXPECT_EQ(read_file(record), before) << c.why << ": the record was written";
      EXPECT_FALSE(path_exists(store.root().session_file("s1"))) << c.why << ": the session file was written";
    }
  }
}

// A cleared session's perch passes to the next session of its host; a session without a file has
// nothing to pass on, and nothing is noted for it.
TEST(ClearedSession, ItsPerchPassesToTheHostsNextSession) {
  pelk::testing::TempStore t;
  const Store store = t.store();
  setup_for_session(store, "me", ::getpid(), "s1");
  EXPECT_FALSE(note_cleared_session(store.root(), 42, "s0")) << "no session file";
  EXPECT_FALSE(path_exists(store.root().cleared()));
  EXPECT_EQ(rebind_cleared_session(store, 42, "s2"), std::nullopt);

  EXPECT_TRUE(note_cleared_session(store.root(), 42, "s1"));
  EXPECT_EQ(rebind_cleared_session(store, 43, "s2"), std::nullopt) << "another host";
  EXPECT_EQ(rebind_cleared_session(store, 42, "s2"), "me");
  EXPECT_EQ(read_session_file(store.root(), "s2"), "me");
  EXPECT_FALSE(path_exists(store.root().session_file("s1")));
  EXPECT_EQ(store.read_record(*store.find("me")).record->session_id(), "s2");
}

TEST_F(ResolveCallerTest, APerchThatDoesNotExist) {
  store().setup("me", ::getpid(), "");
  store().stop("me");
  write_session_file(store().root(), "gone", "nobody");
  write_session_file(store().root(), "stopped", "me");
  set_session("gone");
  expect_clean_failure("missing perch");
  set_session("stopped");
  EXPECT_EQ(resolve().id, "me") << "a stopped perch is still the caller's own";
}

}  // namespace
}  // namespace pelk
