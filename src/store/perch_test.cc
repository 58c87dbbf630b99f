/*
 * Runs a Store against a temporary state root and checks what it reports about perches, both ones
 * it sets up itself and ones planted by hand as bare directories and files. Store keeps nothing
 * but its root, so what one call leaves for the next passes through the disk. The last test takes
 * pid_alive by itself, since a perch is alive only with a ready marker and a running pid.
 */
#include "store/perch.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "store/files.h"
#include "store/liveness.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

class PerchTest : public ::testing::Test {
 protected:
  Store store() const { return temp_.store(); }

  testing::TempStore temp_;
  // Must stay below temp_: members are initialised in declaration order, and this one calls
  // temp_.dir().
  const fs::path& dir_ = temp_.dir();
};

TEST_F(PerchTest, SetupCreatesPrivateStateAndReviveKeepsTheInbox) {
  Perch perch = store().setup("p", ::getpid(), "s1");
  EXPECT_TRUE(path_exists(perch.paths.ready()));
  EXPECT_EQ(fs::status(dir_ / ".qev").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(perch.paths.record()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  write_file_atomic(perch.paths.inbox() / "m1", "kept");

  store().stop(perch);
  EXPECT_FALSE(path_exists(perch.paths.ready()));
  EXPECT_EQ(store().read_record(perch).record->state(), "stopped");
  // The recorded pid is this test's own and still runs, so the missing ready marker alone makes
  // the perch not alive.
  EXPECT_FALSE(store().is_alive(perch));

  store().setup("p", ::getpid(), "");
  EXPECT_EQ(read_file(perch.paths.inbox() / "m1"), "kept");
  RecordRead read = store().read_record(perch);
  EXPECT_EQ(read.record->state(), "listener");
  EXPECT_EQ(read.record->session_id(), "s1") << "a setup without a session keeps the known one";
  EXPECT_TRUE(store().is_alive(perch));
}

TEST_F(PerchTest, FindsNestedWorkersAndTellsWorkersApart) {
  // No info.json is planted, so worker_by decides by place and name alone: par-w1 is nested,
  // par-w2 sits beside an existing par, and lone-w3 has no perch "lone" and is no worker.
  make_dirs(dir_ / ".qev/pelkery/par/nested/par-w1/inbox");
  make_dirs(dir_ / ".qev/pelkery/par-w2/inbox");
  make_dirs(dir_ / ".qev/pelkery/lone-w3/inbox");
  Store s = store();
  std::optional<Perch> nested = s.find("par-w1");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->nested_parent, "par");
  EXPECT_FALSE(s.find("par-w9"));
  EXPECT_EQ(s.find_or_new("par-w1").paths.dir, nested->paths.dir) << "found where it is";
  // A perch not there yet goes at the top, worker name or not, and nothing is made for it.
  const Perch fresh = s.find_or_new("par-w9");
  EXPECT_EQ(fresh.paths.dir, dir_ / ".qev/pelkery/par-w9");
  EXPECT_FALSE(fresh.nested_parent);
  EXPECT_FALSE(path_exists(fresh.paths.dir));

  std::vector<std::string> ids;
  for (const Perch& p : s.all()) {
    ids.push_back(p.id + (s.is_worker(p, s.read_record(p)) ? ":worker" : ""));
  }
  // Nested workers follow their parent, so par-w1 comes right after par and before the top-level
  // par-w2.
  EXPECT_EQ(ids, (std::vector<std::string>{"lone-w3", "par", "par-w1:worker", "par-w2:worker"}));
}

// A missing record is told apart from one that cannot be read by its status, not by a text.
TEST_F(PerchTest, ARecordReadSaysWhetherTheRecordIsMissingOrUnreadable) {
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> plant;  // the perch's info.json
    RecordStatus status;
    const char* why;  // as poll and list --json word it; empty: the error, which must say something
  } cases[] = {
      {"none", [](const fs::path&) {}, RecordStatus::Missing, "missing"},
      {"good", [](const fs::path& f) { write_file_atomic(f, R"({"pelk_id":"good","pid":1})"); }, RecordStatus::Read,
       ""},
      {"half", [](const fs::path& f) { write_file_atomic(f, "{\"pid\":"); }, RecordStatus::Unreadable, ""},
      {"named_missing", [](const fs::path& f) { write_file_atomic(f, "missing"); }, RecordStatus::Unreadable, ""},
      {"dir", [](const fs::path& f) { make_dirs(f); }, RecordStatus::Unreadable, ""},
  };
  for (const Case& c : cases) {
    make_dirs(dir_ / ".qev/pelkery" / c.id);
    c.plant(dir_ / ".qev/pelkery" / c.id / "info.json");
    RecordRead read = store().read_record(*store().find(c.id));
    EXPECT_EQ(read.status, c.status) << c.id;
    EXPECT_EQ(read.ok(), c.status == RecordStatus::Read) << c.id;
    EXPECT_EQ(read.record.has_value(), read.ok()) << c.id;
    EXPECT_EQ(read.missing(), c.status == RecordStatus::Missing) << c.id;
    // "good" enters neither branch: it is not Unreadable and its `why` is empty, as why() has no
    // meaning for a record that was read.
    if (c.status == RecordStatus::Unreadable) {
      EXPECT_FALSE(read.error.empty()) << c.id;
      EXPECT_EQ(read.why(), read.error) << c.id;
    } else if (*c.why) {
      EXPECT_EQ(read.why(), c.why) << c.id;
    }
  }
}

TEST_F(PerchTest, UnreadableRecordsAreReportedNotFatal) {
  make_dirs(dir_ / ".qev/pelkery/bad");
  write_file_atomic(dir_ / ".qev/pelkery/bad/info.json", "{\"pid\":");
  // With the marker in place, only the unreadable record can make is_alive false below.
  touch_file(dir_ / ".qev/pelkery/bad/ready");
  Perch bad = *store().find("bad");
  RecordRead read = store().read_record(bad);
  EXPECT_FALSE(read.ok());
  EXPECT_FALSE(read.error.empty());
  EXPECT_FALSE(store().is_alive(bad));
  EXPECT_NO_THROW(store().stop(bad));
}

TEST(Liveness, OnlyPlausiblePidsAreChecked) {
  EXPECT_TRUE(pid_alive(::getpid()));
  // Process calls such as kill give zero and negative pids a group meaning, and 4294967295 cut to
  // a signed 32-bit pid becomes -1, so a plain cast could make these look alive.
  for (std::int64_t pid : {0LL, -1LL, -12345LL, 4294967295LL, 999999999999LL}) {
    EXPECT_FALSE(pid_alive(pid)) << pid;
  }
  EXPECT_FALSE(pid_alive(std::nullopt));
}

}  // namespace
}  // namespace pelk
