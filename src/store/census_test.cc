#include "store/census.h"

#include <gtest/gtest.h>

#include "support/store/store_testing.h"

namespace pelk {
namespace {

using testing::live_pid;
using testing::record;
using testing::TempStore;

const PerchState& state_of(const std::vector<PerchState>& states, const std::string& id) {
  for (const PerchState& s : states) {
    if (s.perch.id == id) return s;
  }
  throw std::runtime_error("no perch " + id);
}

TEST(Census, ReadsByKeyWhateverTheOrder) {
  TempStore t;
  t.seed("a", record("a", live_pid()));
  t.seed("b", R"({"pelk_id":"b","started":"2026-05-21T00:00:00Z","mode":"listen","pid":)" + live_pid() +
                  R"(,"session_id":"s","state":"listener","extra":{"k":[1,2]}})");
  std::vector<PerchState> states = take_census(t.store(), RecordNeed::Always);
  ASSERT_EQ(states.size(), 2u);
  for (const PerchState& s : states) {
    EXPECT_TRUE(s.alive) << s.perch.id;
    EXPECT_FALSE(s.worker) << s.perch.id;
    EXPECT_EQ(s.read->record->session_id(), "s");
  }
}

// A record that cannot be read, or a pid that cannot be a running process, makes a perch
// offline; it never makes the census fail.
TEST(Census, BrokenRecordsAndImpossiblePidsAreOfflineNotFatal) {
  struct Case {
    const char* name;
    std::string record;
    bool readable;
  } cases[] = {
      {"empty", "", false},
      {"halfwritten", R"({"pelk_id":"halfwritten","pid":)", false},
      {"wrongtypes", R"({"pelk_id":7,"pid":"123","state":["x"]})", false},
      {"badutf8", "{\"pelk_id\":\"bad\xff\xfe\",\"pid\":1}", false},
      {"notobject", "[1,2,3]", false},
      {"pidzero", record("pidzero", "0"), true},
      {"pidminus", record("pidminus", "-1"), true},
      {"pidmax32", record("pidmax32", "4294967295"), true},
      {"pidhuge", record("pidhuge", "99999999999999999999"), false},  // not an integer to JSON
      {"pidfloat", record("pidfloat", "1.5"), false},
      {"pidstring", record("pidstring", "\"1\""), false},
      {"nopid", R"({"pelk_id":"nopid","state":"listener"})", true},
  };
  TempStore t;
  for (const Case& c : cases) {
    fs::path dir = t.seed(c.name, "");
    // Written in place, not atomically: the file holds exactly these bytes, an empty one too.
    std::FILE* f = std::fopen((dir / "info.json").c_str(), "wb");
    std::fwrite(c.record.data(), 1, c.record.size(), f);
    std::fclose(f);
  }
  std::vector<PerchState> states;
  ASSERT_NO_THROW(states = take_census(t.store(), RecordNeed::Always));
  for (const Case& c : cases) {
    const PerchState& s = state_of(states, c.name);
    EXPECT_FALSE(s.alive) << c.name;
    EXPECT_EQ(s.read->ok(), c.readable) << c.name;
    if (!c.readable) {
      EXPECT_FALSE(s.read->error.empty()) << c.name;
    }
  }
}

TEST(Census, TerseNeedLeavesRecordsOfPerchesWithoutReadyUnread) {
  TempStore t;
  t.seed("up", record("up", live_pid()));
  t.seed("down", record("down", live_pid()), /*ready=*/false);
  std::vector<PerchState> states = take_census(t.store(), RecordNeed::OnlyWhenReady);
  EXPECT_TRUE(state_of(states, "up").alive);
  EXPECT_TRUE(state_of(states, "up").read.has_value());
  EXPECT_FALSE(state_of(states, "down").alive);
  EXPECT_FALSE(state_of(states, "down").read.has_value());
}

TEST(Census, TellsWorkersAndTheirParents) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  t.seed("p/nested/p-w1", record("p-w1", live_pid(), "working"));
  t.seed("p-w2", record("p-w2", "999999", "listener"));        // flat, beside its parent
  t.seed("lone-w3", record("lone-w3", "999999", "listener"));  // no parent: an ordinary perch
  t.seed("helper", record("helper", "999999", "working"));     // a worker by its state alone
  std::vector<PerchState> states = take_census(t.store(), RecordNeed::Always);
  std::vector<std::string> order;
  for (const PerchState& s : states) order.push_back(s.perch.id);
  EXPECT_EQ(order, (std::vector<std::string>{"helper", "lone-w3", "p", "p-w1", "p-w2"}));
  struct Expect {
    const char* id;
    bool worker;
    std::optional<std::string> parent;
  } expected[] = {{"helper", true, std::nullopt},
                  {"lone-w3", false, std::nullopt},
                  {"p", false, std::nullopt},
                  {"p-w1", true, "p"},
                  {"p-w2", true, "p"}};
  for (const Expect& e : expected) {
    const PerchState& s = state_of(states, e.id);
    EXPECT_EQ(s.worker, e.worker) << e.id;
    EXPECT_EQ(parent_of(s), e.parent) << e.id;
  }
}

// The census finds its facts its own way, but judges them by the store's rules: for every kind
// of perch it answers as Store does, down to the text of a record that cannot be read.
TEST(Census, AnswersAsTheStoreDoes) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  t.seed("p/nested/p-w1", record("p-w1", live_pid(), "working"));
  t.seed("p/nested/p-w2", record("p-w2", testing::kDeadPid, "working"), /*ready=*/false);
  t.seed("p-w3", record("p-w3", live_pid()));                 // flat, beside its parent
  t.seed("q-w1", record("q-w1", live_pid()));                 // flat, no parent
  t.seed("helper", record("helper", live_pid(), "working"));  // a worker by its state
  t.seed("stopped", record("stopped", live_pid(), "stopped"), /*ready=*/false);
  t.seed("dead", record("dead", "999999"));
  t.seed("norecord", "");
  t.seed("broken", "{\"pid\":");
  fs::path linked = t.seed("linked", "");
  fs::create_symlink(t.pelkery() / "p" / "info.json", linked / "info.json");
  fs::path dir = t.seed("dir", "");
  fs::create_directory(dir / "info.json");
  make_dirs(t.pelkery() / "nonperch" / "nested");  // no inbox or record: still listed

  Store store = t.store();
  std::vector<PerchState> states = take_census(store, RecordNeed::Always);
  std::vector<std::string> ids;
  for (const Perch& perch : store.all()) ids.push_back(perch.id);
  ASSERT_EQ(states.size(), ids.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const PerchState& s = states[i];
    const std::string& id = s.perch.id;
    EXPECT_EQ(id, ids[i]) << "the same order as Store::all";
    std::optional<Perch> found = store.find(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(s.perch.paths.dir, found->paths.dir) << id;
    RecordRead read = store.read_record(*found);
    EXPECT_EQ(s.read->status, read.status) << id;
    EXPECT_EQ(s.read->error, read.error) << id;
    EXPECT_EQ(s.alive, store.is_alive(*found, read)) << id;
    EXPECT_EQ(s.worker, store.is_worker(*found, read)) << id;
  }
  auto status = [&](const std::string& id) { return state_of(states, id).read->status; };
  EXPECT_EQ(status("norecord"), RecordStatus::Missing);
  EXPECT_EQ(status("nonperch"), RecordStatus::Missing);
  // A record that is a link is not read through: what it points to may lie anywhere.
  for (const char* id : {"broken", "dir", "linked"}) EXPECT_EQ(status(id), RecordStatus::Unreadable) << id;
  EXPECT_NE(state_of(states, "linked").read->error.find("symbolic link"), std::string::npos);
  EXPECT_EQ(status("p"), RecordStatus::Read);
}

}  // namespace
}  // namespace pelk
