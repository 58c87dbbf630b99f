// session-resume and cleanup-session: both succeed on a home without state, and
// session-resume names top-level perches but never a worker, not even one at the flat layout.
#include "fixtures.h"

namespace native_pelk {

// The first two tests run a command on a fresh home and check just the exit code. The third seeds
// a perch and a worker side by side at the top of the store, runs session-resume and searches its
// standard output for both names.
HARNESS_TEST(native_session_resume_empty) {
  TestHome home = setup_home();
  process::Output out = run(cli_command(home.path()).arg("session-resume"), "failed to run pelk session-resume");
  assert_exit_code(exit_code(out), 0, "session-resume empty should exit 0");
}

HARNESS_TEST(native_cleanup_session_empty) {
  TestHome home = setup_home();
  process::Output out = run(cli_command(home.path()).arg("cleanup-session"), "failed to run pelk cleanup-session");
  assert_exit_code(exit_code(out), 0, "cleanup-session empty should exit 0");
}

HARNESS_TEST(native_session_resume_skip_worker) {
  TestHome home = setup_home();
  const fs::path store = pelkery(home.path());
  // Both records share pid, start time and session, so only the id and the state tell the perch
  // from the worker.
  auto record = [](const std::string& id, const std::string& state) {
    return key_order_a({.pelk_id = id,
                        .pid = 999999,
                        .started = "2026-01-01T00:00:00Z",
                        .session_id = "test-session",
                        .state = state});
  };
  create_dirs(store);
  seed_perch(store / "testbird", record("testbird", "listener"));
  seed_perch(store / "testbird-w1", record("testbird-w1", "working"));

  process::Output out =
      run(cli_command(home.path()).arg("session-resume").input(""), "failed to run pelk session-resume");
  const std::string text = stdout_text(out);
  assert_contains(text, "testbird", "session-resume should include normal perch 'testbird', got: ");
  // "testbird" is also the beginning of "testbird-w1", so the check above would pass on a listing
  // of the worker alone. This one rules that out.
  assert_not_contains(text, "testbird-w1", "session-resume should NOT include worker perch 'testbird-w1', got: ");
}

}  // namespace native_pelk
