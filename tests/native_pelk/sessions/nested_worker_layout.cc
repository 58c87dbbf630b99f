// The sub-agent hook puts a worker perch below its parent, in nested/, or says on standard
// error why it made none; never beside the parent in the store.
#include <fstream>

#include "fixtures.h"

namespace native_pelk {

HARNESS_TEST(nested_worker_layout) {
  TestHome home = setup_home();
  const fs::path store = pelkery(home.path());
  const fs::path parent = store / "phase25nw";
  seed_perch(parent, key_order_b({.pelk_id = "phase25nw",
                                  .pid = live_pid(),
                                  .started = "2026-05-21T00:00:00Z",
                                  .session_id = "phase25-test-session",
                                  .state = "listener"}));
  write_file(parent / ".working-counter", "0");
  create_dirs(state_root(home.path()) / "sessions");
  // The one seeding step that may fail: the hook is told its parent through PELK_PARENT_ID too.
  std::ofstream(state_root(home.path()) / "sessions/phase25-test-session.json", std::ios::binary)
      << R"({"pelk_id":"phase25nw"})";

  process::Output out = run_subagent_start_hook(home.path(), "phase25nw", "phase25-test-session", "claude-agent");
  const std::string err = stderr_text(out);
  const fs::path nested = parent / "nested";
  const bool nested_found = has_worker_entry(nested, "phase25nw");
  const bool flat_found = has_worker_entry(store, "phase25nw");
  const bool no_op = err.find("no_parent") != std::string::npos || err.find("could not") != std::string::npos ||
                     err.find("AUTO-SETUP") != std::string::npos;
  assert_true(nested_found || no_op, "expected a nested worker perch under " + quoted_path(nested) +
                                         " OR the hook to surface a no-op stderr signal; stderr=" + err);
  assert_true(!flat_found,
              "no worker perch should ever land at the legacy flat layout under pelkery/<parent>-w{N}; stderr=" + err);
}

}  // namespace native_pelk
