/*
 * Checks worker creation, revival and the choice of a parent against real directories. The cases
 * seed perches and counters in a temporary store, make the call, and then compare both the
 * returned value and what is on disk. In the concurrent cases each thread opens its own Store, so
 * the threads meet only in the files, as separate processes would.
 */
#include "store/workers.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/session.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using testing::live_pid;
using testing::record;
using testing::TempStore;

// The default agent id is the same each time, so a second call on the same parent revives the
// first worker. Tests that need several workers must pass different ids.
WorkerRequest request(std::string agent_id = "agent-1") {
  WorkerRequest r;
  r.pid = ::getpid();
  r.session_id = "sess";
  r.agent_id = std::move(agent_id);
  return r;
}

TEST(Workers, FirstWorkerIsNestedWithAWorkingRecord) {
  TempStore t;
  t.seed("par", R"({"pelk_id":"par","started":"x","mode":"listen","pid":1,"session_id":"sess","state":"listener"})");
  // The counter holds the last number given out, not the next one: 0 leads to w1, and the file
  // then reads 1.
  write_file_atomic(t.pelkery() / "par/.working-counter", "0");
  Store store = t.store();
  NewWorker w = create_nested_worker(store, *store.find("par"), request());

  EXPECT_EQ(w.perch.id, "par-w1");
  EXPECT_EQ(w.number, 1u);
  EXPECT_TRUE(w.notice.empty());
  fs::path dir = t.pelkery() / "par/nested/par-w1";
  EXPECT_EQ(w.perch.paths.dir, dir);
  EXPECT_TRUE(is_dir(dir / "inbox"));
  EXPECT_TRUE(path_exists(dir / "ready"));
  Record r = *store.read_record(w.perch).record;
  EXPECT_EQ(r.pelk_id(), "par-w1");
  EXPECT_EQ(r.state(), "working");
  EXPECT_EQ(r.session_id(), "sess");
  EXPECT_EQ(r.pid(), ::getpid());
  EXPECT_EQ(r.json().at("parent"), "par");
  EXPECT_EQ(r.json().at("agent_id"), "agent-1");
  EXPECT_EQ(read_file(t.pelkery() / "par/.working-counter"), "1");
  EXPECT_FALSE(path_exists(t.pelkery() / "par-w1")) << "never at the flat layout";
  // Nothing half-built is left behind in nested/.
  std::vector<std::string> names;
  // directory_iterator lists hidden names too, so a leftover build directory would show up here.
  for (const auto& e : fs::directory_iterator(t.pelkery() / "par/nested")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"par-w1"});
}

TEST(Workers, NumbersFollowTheCounterAndSkipNamesInUse) {
  struct Case {
    const char* name;
    // No value means that no counter file is written. That is a normal start without a notice,
    // unlike a file whose text is no number.
    std::optional<std::string> counter;
    std::vector<std::string> existing;  // below pelkery/
    std::string expected;
    // Whether the caller must be told that the counter was rebuilt. Skipping a taken name is not
    // worth a notice.
    bool notice;
  } cases[] = {
      {"no counter file", std::nullopt, {}, "p-w1", false},
      {"counter 5", "5", {}, "p-w6", false},
      {"counter with newline", "2\n", {}, "p-w3", false},
      {"taken nested", "0", {"p/nested/p-w1", "p/nested/p-w2"}, "p-w3", false},
      {"taken flat", "0", {"p-w1"}, "p-w2", false},
      {"unreadable counter", "x7", {"p/nested/p-w4", "p/nested/p-w2"}, "p-w5", true},
      {"negative counter", "-3", {}, "p-w1", true},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that no counter or worker carries over.
    TempStore t;
    t.seed("p", record("p", live_pid()));
    if (c.counter) write_file_atomic(t.pelkery() / "p/.working-counter", *c.counter);
    // The last part of the path is the worker's id, for nested and flat places alike.
    for (const std::string& where : c.existing)
      t.seed(where, record(fs::path(where).filename(), live_pid(), "working"));
    Store store = t.store();
    NewWorker w = create_nested_worker(store, *store.find("p"), request());
    EXPECT_EQ(w.perch.id, c.expected) << c.name;
    EXPECT_EQ(!w.notice.empty(), c.notice) << c.name;
    // Drops the "p-w" in front: "p-w6" leaves "6". The counter must hold the number really used,
    // not the first one tried.
    EXPECT_EQ(read_file(t.pelkery() / "p/.working-counter"), c.expected.substr(3)) << c.name;
    EXPECT_TRUE(path_exists(t.pelkery() / "p/nested" / c.expected / "ready")) << c.name;
  }
}

TEST(Workers, ConcurrentCallsGetDistinctNumbers) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  write_file_atomic(t.pelkery() / "p/.working-counter", "0");
  constexpr int kCalls = 16;
  // Sized beforehand, so each thread writes only its own element and the vector needs no lock.
  std::vector<std::string> ids(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value, because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      Store store = t.store();
      // Each call names another agent; with one shared id the calls would all end up with the same
      // worker.
      ids[i] = create_nested_worker(store, *store.find("p"), request("agent-" + std::to_string(i))).perch.id;
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  std::set<std::string> expected;
  // The numbers must be w1 to w16 without a gap, which is stricter than being distinct.
  for (int i = 1; i <= kCalls; ++i) expected.insert("p-w" + std::to_string(i));
  EXPECT_EQ(distinct, expected);
  EXPECT_EQ(read_file(t.pelkery() / "p/.working-counter"), std::to_string(kCalls));
}

TEST(Workers, ConcurrentCallsForOneAgentShareOneWorker) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  constexpr int kCalls = 8;
  std::vector<std::string> ids(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Store store = t.store();
      ids[i] = create_nested_worker(store, *store.find("p"), request("the same agent")).perch.id;
    });
  }
  for (std::thread& th : threads) th.join();
  // Whichever thread gets the lock first creates p-w1; the other seven then find it by its agent
  // id and revive it. Reviving leaves the counter alone, so it stays at 1.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{"p-w1"});
  EXPECT_EQ(read_file(t.pelkery() / "p/.working-counter"), "1");
}

TEST(Workers, AStoppedWorkerIsRevivedForItsAgentWithItsInbox) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  Store store = t.store();
  Perch first = create_nested_worker(store, *store.find("p"), request()).perch;
  // Put straight into the inbox directory, to show later that revival keeps the files there.
  write_file_atomic(first.paths.inbox() / "kept.msg", "waiting");
  store.stop(first);
  WorkerRequest again = request();
  // Differs from the pid the worker was created with, so the check below proves that the record
  // was rewritten.
  again.pid = 1;
  NewWorker revived = create_nested_worker(store, *store.find("p"), again);
  EXPECT_TRUE(revived.reused);
  EXPECT_EQ(revived.perch.id, "p-w1");
  Record r = *store.read_record(revived.perch).record;
  EXPECT_EQ(r.state(), "working");
  EXPECT_EQ(r.pid(), 1);
  EXPECT_TRUE(path_exists(first.paths.ready()));
  EXPECT_EQ(read_file(first.paths.inbox() / "kept.msg"), "waiting");
  EXPECT_EQ(workers_of_agent(store, *store.find("p"), "agent-1").size(), 1u);
  // An empty id matches nothing, even though a worker exists.
  EXPECT_TRUE(workers_of_agent(store, *store.find("p"), "").empty());
  EXPECT_TRUE(workers_of_agent(store, *store.find("p"), "agent-2").empty());
}

// A sub-agent that names no session of its own belongs to its parent's session, when the parent's
// record names one.
TEST(Workers, AWorkerWithoutASessionTakesItsParents) {
  struct Case {
    // The last case cuts the JSON off in the middle: the perch is still found, but its record
    // names no session to inherit.
    std::string parent_record;
    std::string asked;
    // A session named in the request wins over the parent's, and with neither the record's session
    // is empty.
    std::string recorded;
  } cases[] = {
      {record("p", live_pid(), "listener", "lead"), "", "lead"},
      {record("p", live_pid(), "listener", "lead"), "sess", "sess"},
      {"{\"pelk_id\":", "", ""},
  };
  for (const Case& c : cases) {
    TempStore t;
    t.seed("p", c.parent_record);
    Store store = t.store();
    WorkerRequest asked = request();
    asked.session_id = c.asked;
    NewWorker worker = create_nested_worker(store, *store.find("p"), asked);
    EXPECT_EQ(store.read_record(worker.perch).record->session_id(), c.recorded) << c.parent_record;
  }
}

// A sub-agent's worker belongs to the perch PELK_PARENT_ID names, else to the one its session's file
// names; a worker or a name that is no perch is no parent, and each is told.
TEST(Workers, TheParentIsNamedOrFoundThroughTheSession) {
  TempStore t;
  t.seed("lead", record("lead", live_pid()));
  t.seed("lead/nested/lead-w1", record("lead-w1", live_pid(), "working"));
  const Store store = t.store();
  write_session_file(store.root(), "s1", "lead");
  // This session leads to a worker. In the first case it comes along with "lead" as the parent id,
  // so success there shows that the id is preferred and the session ignored.
  write_session_file(store.root(), "s2", "lead-w1");
  struct Case {
    std::optional<std::string> parent_id, session;
    std::string found;  // the parent's id, or why there is none
  } cases[] = {
      {"lead", "s2", "lead"},
      {std::nullopt, "s1", "lead"},
      {"lead-w1", std::nullopt, "'lead-w1' is a worker perch, not a parent"},
      {std::nullopt, "s2", "'lead-w1' is a worker perch, not a parent"},
      {"ghost", std::nullopt, "'ghost' is not a perch"},
      {std::nullopt, std::nullopt, "PELK_PARENT_ID is not set and the payload names no session"},
      {std::nullopt, "s9", "PELK_PARENT_ID is not set and no session file "},
  };
  for (const Case& c : cases) {
    const WorkerParent parent = find_worker_parent(store, c.parent_id, c.session);
    const std::string found = parent.perch ? parent.perch->id : parent.why;
    // Only the start is compared, since the message about a missing session file goes on with
    // details after the expected text.
    EXPECT_EQ(found.substr(0, c.found.size()), c.found) << c.parent_id.value_or("-") << " " << c.session.value_or("-");
  }
  try {
    // A malformed id must throw a usage error. A well-formed but unknown one, such as "ghost",
    // only comes back with a reason.
    find_worker_parent(store, std::string("../lead"), std::nullopt);
    ADD_FAILURE() << "an invalid PELK_PARENT_ID was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.exit(), Exit::Usage) << e.what();
  }
}

TEST(Workers, RefusedWithoutCreatingAnything) {
  TempStore t;
  // 62 characters plus "-w1" make 65, one more than an id may have.
  std::string long_id(62, 'a');
  t.seed(long_id, record(long_id, live_pid()));
  t.seed("p/nested/p-w1", record("p-w1", live_pid(), "working"));
  Store store = t.store();
  EXPECT_THROW(create_nested_worker(store, *store.find(long_id), request()), Error) << "a 65-character worker id";
  EXPECT_FALSE(path_exists(t.pelkery() / long_id / "nested" / (long_id + "-w1")));
  // The counter is written only after a worker was created, so a refused call leaves no file.
  EXPECT_FALSE(path_exists(t.pelkery() / long_id / ".working-counter"));
  EXPECT_THROW(create_nested_worker(store, *store.find("p-w1"), request()), Error) << "a worker has no workers";
  // The refusal comes before any directory is made.
  EXPECT_FALSE(path_exists(t.pelkery() / "p/nested/p-w1/nested"));
}

}  // namespace
}  // namespace pelk
