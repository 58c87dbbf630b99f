// doctor reports the dead worker of a live parent as an orphan, and being read-only leaves the
// live worker alone.
#include "fixtures.h"

namespace native_pelk {

// The store is seeded by hand with one parent and two workers below it in nested/, after which
// doctor runs once and its standard error is searched for the orphan line. The parent and the
// first worker carry the pid of a live process, the second worker one that no process has.
HARNESS_TEST(sweep_own_orphaned_workers_e2e) {
  TestHome home = setup_home();
  const std::string parent = "phase25sweep";
  const fs::path perch = pelkery(home.path()) / parent;
  auto record = [](const std::string& id, std::uint64_t pid, const std::string& state) {
    return key_order_b(
        {.pelk_id = id, .pid = pid, .started = "2026-05-21T00:00:00Z", .session_id = "phase25-sweep", .state = state});
  };
  const fs::path live_worker = perch / "nested" / (parent + "-w1");
  const fs::path dead_worker = perch / "nested" / (parent + "-w2");
  seed_perch(perch, record(parent, live_pid(), "listener"));
  seed_perch(live_worker, record(parent + "-w1", live_pid(), "working"));
  // The state is "working" here too, so the record alone does not tell that this worker is gone.
  seed_perch(dead_worker, record(parent + "-w2", kNoSuchPid, "working"), Ready::No);

  process::Output out = run(cli_command(home.path()).arg("doctor"), "failed to run pelk doctor");
  assert_contains(stderr_text(out), "orphan worker perches detected",
                  "expected D-21 'orphan worker perches detected' line in doctor output, got: ");
  assert_exists(live_worker / "info.json", "alive nested worker must survive a read-only doctor call");
}

}  // namespace native_pelk
