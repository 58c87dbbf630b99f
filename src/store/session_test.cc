#include "store/session.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "store/listener_lock.h"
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
  EXPECT_FALSE(store().is_ready(perch)) << "the perch the session left is stopped";
  EXPECT_EQ(store().read_record(perch).record->state(), "stopped");

  // A perch the session left that another session has taken since is that one's.
  setup_for_session(store(), "shared", ::getpid(), "s1");
  setup_for_session(store(), "shared", ::getpid(), "s2");
  setup_for_session(store(), "mine", ::getpid(), "s1");
  EXPECT_TRUE(store().is_ready(*store().find("shared")));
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

TEST(IdFromName, KeepsWhatAnIdMayHoldAndReplacesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"project", "project"},
      {"my project", "my-project"},
      {"caf\u00e9", "caf--"},
      {".hidden", "p-.hidden"},
      {"-dash", "p--dash"},
      {"", "agent"},
      {std::string(80, 'x'), std::string(56, 'x')},
      {"a/b", "a-b"},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(id_from_name(name), id) << name;
    EXPECT_TRUE(is_valid_id(id_from_name(name))) << name;
  }
}

// A session's perch at its start: kept when it has one, else the user's choice or one named after
// its directory, with a suffix while someone else holds that.
class SessionPerchTest : public ::testing::Test {
 protected:
  Store store() const { return temp_.store(); }
  SessionPerch take(const std::string& session, bool resumed = false,
                    const std::optional<std::string>& chosen = std::nullopt) const {
    return take_session_perch(store(), session, ::getpid(), resumed, chosen, "/home/someone/src/web app/");
  }
  testing::TempStore temp_;
};

TEST_F(SessionPerchTest, ANewSessionGetsAPerchNamedAfterItsDirectory) {
  const SessionPerch own = take("s1");
  EXPECT_EQ(own.perch.id, "web-app");
  EXPECT_EQ(own.origin, PerchOrigin::Derived);
  EXPECT_EQ(own.wanted, std::nullopt);
  EXPECT_TRUE(store().is_alive(own.perch));
  EXPECT_EQ(read_session_file(store().root(), "s1"), "web-app");
  EXPECT_EQ(store().read_record(own.perch).record->session_id(), "s1");

  const SessionPerch again = take("s1");
  EXPECT_EQ(again.perch.id, "web-app");
  EXPECT_EQ(again.origin, PerchOrigin::Kept) << "a compaction or a clear keeps it";
}

TEST_F(SessionPerchTest, AnotherLiveSessionsPerchGetsASuffix) {
  take("s1");
  const SessionPerch second = take("s2");
  EXPECT_EQ(second.perch.id, "web-app-2");
  EXPECT_EQ(second.wanted, "web-app");
  EXPECT_EQ(take("s3").perch.id, "web-app-3");
  EXPECT_EQ(store().read_record(*store().find("web-app")).record->session_id(), "s1") << "the first keeps its own";

  // A perch nobody lives at any more is free again; a live one without a session is not.
  store().stop("web-app");
  EXPECT_EQ(take("s4").perch.id, "web-app");
  store().setup("held", ::getpid(), "");
  const SessionPerch chosen = take("s5", false, "held");
  EXPECT_EQ(chosen.perch.id, "held-2");
  EXPECT_EQ(chosen.origin, PerchOrigin::Chosen);
}

TEST_F(SessionPerchTest, TheUsersChoiceComesFirstAndMustBeAnId) {
  EXPECT_EQ(take("s1", false, "lead").perch.id, "lead");
  EXPECT_FALSE(store().find("web-app").has_value());
  try {
    take("s2", false, "../x");
    ADD_FAILURE() << "an invalid PELK_PERCH was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.exit(), Exit::Usage);
    EXPECT_NE(std::string(e.what()).find("PELK_PERCH"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(path_exists(store().root().session_file("s2")));
}

TEST_F(SessionPerchTest, AWorkersIdIsNeverTaken) {
  store().setup("web-app", 4242424, "old");  // the parent, offline
  make_dirs(temp_.pelkery() / "web-app/nested/web-app-w1/inbox");
  testing::seed_perch(temp_.pelkery(), "lead-w1", testing::record("lead-w1", testing::kDeadPid, "working"), false);
  EXPECT_EQ(take("s1", false, "lead-w1").perch.id, "lead-w1-2");
  EXPECT_EQ(take("s2").perch.id, "web-app") << "an offline parent is free";
}

// A session resumed after its end (its file is gone, its perch stopped) finds its perch through
// the record; a new session does not look there.
TEST_F(SessionPerchTest, AResumedSessionFindsItsStoppedPerch) {
  const SessionPerch first = take("s1", false, "mine");
  retire_session(store(), "s1");
  EXPECT_FALSE(store().is_ready(first.perch));
  store().setup("web-app", ::getpid(), "someone");  // the derived id, held meanwhile
  const SessionPerch back = take("s1", true);
  EXPECT_EQ(back.perch.id, "mine");
  EXPECT_EQ(back.origin, PerchOrigin::Kept);
  EXPECT_TRUE(store().is_alive(back.perch));
  retire_session(store(), "s1");
  EXPECT_EQ(take("s1").perch.id, "web-app-2") << "not resumed: named afresh";
}

TEST(OwnSessionWatch, OnlyAWatchOfTheSameHostOrSessionServesIt) {
  testing::TempStore temp;
  const Store store = temp.store();
  const Perch perch = store.setup("p", ::getpid(), "s1");
  EXPECT_EQ(own_session_watch(store, perch, 42, "s1"), std::nullopt) << "nobody listens";
  {
    TakeoverOptions options;
    options.kind = ListenerKind::Watcher;
    options.host_pid = 42;
    ListenerLock lock = ListenerLock::acquire(perch.paths, "p", options);
    // The lock is this process's own: a watch is never its own second.
    EXPECT_EQ(own_session_watch(store, perch, 42, "s1"), std::nullopt);
  }
}

}  // namespace
}  // namespace pelk