/*
 * Seeds temporary stores with perches, records and session files, and checks what diagnose()
 * reports and what the repairs change on disk. Records carry a pid that is or is not running, and
 * the ready marker can be left out, which together decide whether a perch counts as alive. The
 * repair tests start from the findings of diagnose(), then look at the trash, the inboxes or a
 * further diagnosis. The last one runs a watcher in this process and asks it to end from a forked
 * child, because the request has to come from another pid.
 */
#include "store/doctor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "process/process.h"
#include "store/files.h"
#include "store/inbox.h"
#include "store/session.h"
#include "store/watcher.h"
#include "support/store/listener_run.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using testing::kDeadPid;
using testing::live_pid;
using testing::record;
using testing::TempStore;

// Keeps the order of the findings, so the comparisons below check the order of the report as well.
std::vector<std::string> ids(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) out.push_back(f.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(Doctor, AHealthyStoreHasNoProblems) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  t.seed("p/nested/p-w1", record("p-w1", live_pid(), "working"));
  // Pid 1 is running, so the reason expected below names only the state and the missing marker,
  // and no pid.
  t.seed("gone", R"({"pelk_id":"gone","pid":1,"state":"stopped"})", /*ready=*/false);
  write_session_file(t.store().root(), "s1", "p");
  Diagnosis d = diagnose(t.store());
  EXPECT_TRUE(d.healthy());
  EXPECT_EQ(d.perches, 3u);
  EXPECT_EQ(ids(d.offline), Ids{"gone"}) << "offline is reported, not a problem";
  EXPECT_EQ(d.offline.at(0).why, "stopped; no ready marker");
  // A root that does not exist is a healthy store: there are no perches and no session files to
  // find fault with.
  EXPECT_TRUE(diagnose(Store(StateRoot(t.root() / "nothing-here"))).healthy());
  EXPECT_FALSE(path_exists(t.root() / "nothing-here")) << "diagnosing creates nothing";
}

// One finding of a kind makes the store unhealthy exactly when the kind is a problem, and
// counts once among its problems.
TEST(Doctor, HealthFollowsTheListOfKinds) {
  std::vector<std::vector<Finding> Diagnosis::*> seen;
  for (const FindingKind& kind : kFindingKinds) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kind.findings), 0) << kind.heading << " is listed twice";
    seen.push_back(kind.findings);
    Diagnosis d;
    EXPECT_TRUE(d.healthy());
    (d.*kind.findings).push_back({"x", "why", {}});
    EXPECT_EQ(d.healthy(), !kind.problem) << kind.heading;
    EXPECT_EQ(d.problems(), kind.problem ? 1u : 0u) << kind.heading;
  }
  // The seven vectors of Diagnosis. A vector added there has to be added to kFindingKinds, or
  // problems() would not count it, and this number raised.
  EXPECT_EQ(seen.size(), 7u) << "every list of a Diagnosis is a kind";
}

TEST(Doctor, FindsEveryKindOfProblem) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  t.seed("p/nested/p-w1", record("p-w1", live_pid(), "working"));                 // alive
  t.seed("p/nested/p-w2", record("p-w2", kDeadPid, "working"), /*ready=*/false);  // dead, no ready
  t.seed("p/nested/p-w3", record("p-w3", "999999", "working"));                   // dead pid
  // The pid runs, but without the ready marker the worker is not alive, which is enough for an
  // orphan.
  t.seed("p/nested/p-w4", record("p-w4", live_pid(), "working"), /*ready=*/false);
  t.seed("q/nested/q-w1", record("q-w1", live_pid(), "working"));  // parent q has no record
  t.seed("q", "");
  t.seed("p-w9", record("p-w9", live_pid(), "working"));  // legacy flat, alive
  // Cut off in the middle: there is a record, but it cannot be parsed.
  t.seed("broken", "{\"pelk_id\":");
  write_session_file(t.store().root(), "s-ok", "p");
  write_session_file(t.store().root(), "s-dangling", "nobody");
  write_file_atomic(t.root() / "sessions/s-bad.json", "not json");

  Diagnosis d = diagnose(t.store());
  EXPECT_FALSE(d.healthy());
  EXPECT_EQ(ids(d.orphans), (Ids{"p-w2", "p-w3", "p-w4", "q-w1"}));
  // Both reasons, in the order why_not_alive() adds them; the state "working" adds none.
  EXPECT_EQ(d.orphans.at(0).why, "no ready marker; pid 4294967295 not running");
  EXPECT_EQ(d.orphans.at(1).why, "pid 999999 not running");
  EXPECT_EQ(d.orphans.at(3).why, "parent 'q' is gone");
  EXPECT_EQ(ids(d.unreadable), (Ids{"broken", "q"}));
  // p-w9 is alive and p has a record, so it is not among the orphans, though it lies beside its
  // parent.
  EXPECT_EQ(ids(d.legacy_workers), (Ids{"p-w9"}));
  EXPECT_EQ(ids(d.dangling_sessions), (Ids{"s-bad.json", "s-dangling.json"}));
  // The two perches of the unreadable list again: without a readable record neither is alive, and
  // neither is a worker.
  EXPECT_EQ(ids(d.offline), (Ids{"broken", "q"}));
}

TEST(Doctor, SweepMovesOrphansWithTheirMessagesAndLeavesLiveWorkers) {
  TempStore t;
  t.seed("p", record("p", live_pid()));
  t.seed("p/nested/p-w1", record("p-w1", live_pid(), "working"));
  fs::path dead = t.seed("p/nested/p-w2", record("p-w2", kDeadPid, "working"), /*ready=*/false);
  write_file_atomic(dead / "inbox/m1", "pending message\n");
  // q is not seeded itself: its directory exists only around the worker, without a record.
  t.seed("q/nested/q-w1", record("q-w1", live_pid(), "working"));  // orphaned by its parent, but alive
  Store store = t.store();

  Diagnosis d = diagnose(store);
  ASSERT_EQ(ids(d.orphans), (Ids{"p-w2", "q-w1"}));
  SweepResult swept = sweep_orphans(store, d.orphans);
  ASSERT_EQ(swept.moved.size(), 1u);
  EXPECT_EQ(swept.moved[0].id, "p-w2");
  EXPECT_EQ(swept.moved[0].to.parent_path(), t.root() / "trash");
  EXPECT_EQ(read_file(swept.moved[0].to / "inbox/m1"), "pending message\n");
  EXPECT_FALSE(path_exists(dead));
  EXPECT_EQ(ids(swept.kept), Ids{"q-w1"});
  EXPECT_TRUE(path_exists(t.pelkery() / "q/nested/q-w1/info.json"));
  EXPECT_TRUE(path_exists(t.pelkery() / "p/nested/p-w1/info.json"));

  // A second orphan of the same name gets its own place in the trash.
  fs::path again = t.seed("p/nested/p-w2", record("p-w2", kDeadPid, "working"), /*ready=*/false);
  SweepResult second = sweep_orphans(store, diagnose(store).orphans);
  ASSERT_EQ(second.moved.size(), 1u);
  EXPECT_NE(second.moved[0].to, swept.moved[0].to);
  EXPECT_TRUE(path_exists(swept.moved[0].to / "inbox/m1"));
  EXPECT_FALSE(path_exists(again));
}

// The claims of dead pollers go back before the orphans move, so that an orphan's messages reach
// the trash pending; each repair is told, and what is left is diagnosed afresh.
TEST(Doctor, RepairReturnsStrandedClaimsBeforeItSweepsTheOrphans) {
  TempStore t;
  const Store store = t.store();
  t.seed("p", record("p", live_pid()));
  const Perch lead = *store.find("p");
  t.seed("p/nested/p-w2", record("p-w2", kDeadPid, "working"), /*ready=*/false);
  const Perch orphan = *store.find("p-w2");
  // Claimed through Inbox with no poller running, so diagnose() takes these as left behind by one
  // that ended.
  for (const Perch& perch : {lead, orphan}) {
    Inbox inbox(perch.paths);
    for (const char* body : {"one\n", "two\n"}) ASSERT_TRUE(inbox.claim(inbox.deliver({"s", "t"}, body, false)));
  }
  // Left unclaimed, so p ends with three pending: this one and the two given back.
  Inbox(lead.paths).deliver({"s", "t"}, "waits\n", false);
  const Diagnosis found = diagnose(store);
  ASSERT_EQ(ids(found.stranded_claims), (Ids{"p", "p-w2"}));
  ASSERT_EQ(ids(found.orphans), Ids{"p-w2"});

  std::vector<std::string> told;
  const Diagnosis after = repair(
      store, found,
      {.claims_returned = [&](const Finding& f, std::size_t n) { told.push_back(f.id + " " + std::to_string(n)); },
       .listener_asked = [&](const EndedListener& l) { told.push_back("asked " + l.id); },
       .orphans_swept =
           [&](const SweepResult& swept) {
             // Runs inside repair(), right after the sweep, while the trash shows the state in
             // which the orphan was moved.
             for (const Swept& moved : swept.moved) {
               told.push_back("moved " + moved.id);
               const Inbox trashed(PerchPaths{store.root(), moved.to});
               EXPECT_EQ(trashed.pending().size(), 2u) << "the orphan moved with its messages claimed";
               EXPECT_TRUE(trashed.claimed().empty());
             }
           }});
  // Two claims returned for each perch, then the move; "asked" is missing because no listener was
  // running.
  EXPECT_EQ(told, (Ids{"p 2", "p-w2 2", "moved p-w2"}));
  EXPECT_TRUE(after.healthy()) << "diagnosed after the repairs";
  EXPECT_EQ(Inbox(lead.paths).pending().size(), 3u);
  EXPECT_TRUE(Inbox(lead.paths).claimed().empty());
}

TEST(Doctor, AListenerWhoseHostIsGoneIsReportedAndAskedToEnd) {
  TempStore t;
  Store store = t.store();
  Perch perch = store.setup("lead", ::getpid(), "s");
  process::Child gone = process::Command("true").spawn();
  const std::int64_t host = gone.id();
  // Reaped here, since a child that has ended keeps its pid until it is waited for.
  gone.wait();
  ListenerStart start;
  start.host_pid = host;
  WatchOptions options;
  options.read_command = "pelk read lead";
  testing::ListenerRun<Watcher, WatchOptions, WatchOutcome> watcher(store, perch, options, false, 0, start);

  Diagnosis diagnosis = diagnose(store);
  ASSERT_EQ(diagnosis.hostless_listeners.size(), 1u);
  // The watcher runs within this process, so its pid in the reason is the test's own.
  EXPECT_EQ(diagnosis.hostless_listeners[0].why, "watcher (pid " + std::to_string(::getpid()) +
                                                     ") serves agent host pid " + std::to_string(host) +
                                                     ", which has ended");
  EXPECT_FALSE(diagnosis.healthy());
  // From another process, as `pelk doctor --fix` asks: a listener ignores its own pid's requests.
  const pid_t doctor = ::fork();
  if (doctor == 0) {
    ::close_range(3, ~0U, 0);  // else the child keeps the watcher's lock open, and held, with it
    // The child reports by its exit status alone: gtest failures recorded here would be lost with
    // it, and ::_exit skips the exit handlers it shares with the test.
    std::vector<EndedListener> ended = end_hostless_listeners(diagnosis.hostless_listeners);
    ::_exit(ended.size() == 1 && ended[0].ended && ended[0].what == "watcher (pid " + std::to_string(::getppid()) + ")"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(doctor, &status, 0), doctor);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the watcher was not ended";
  EXPECT_EQ(watcher.finish().end, PollEnd::TakenOver);
  EXPECT_TRUE(diagnose(store).healthy());
  EXPECT_FALSE(path_exists(perch.paths.watcher_takeover_request())) << "the request is withdrawn";
}

}  // namespace
}  // namespace pelk
