// pelk list: the hint on an empty store, the terse listing and the verbose one.
#include "fixtures.h"

namespace native_pelk {

// An empty store counts as success: the exit code is 0 and the hint goes to standard error, which
// keeps standard output empty for callers that read it.
HARNESS_TEST(native_list_empty) {
  TestHome home = setup_home();
  process::Output out = run(cli_command(home.path()).arg("list"), "failed to run pelk list");
  assert_exit_code(exit_code(out), 0, "list empty should exit 0");
  assert_empty(out.stdout_bytes, "list empty stdout should be empty");
  assert_contains(stderr_text(out), "No online listeners. Pass --all to include offline.",
                  "list_empty stderr should contain the LIST-05 hint, got: ");
}

HARNESS_TEST(native_list_one_default_terse) {
  TestHome home = setup_home();
  // The perch comes from a fixture and not from "pelk setup", so this case does not depend on that
  // command working.
  create_listener_perch(home.path(), "listone");
  process::Output out = run(cli_command(home.path()).arg("list"), "failed to run pelk list");
  assert_exit_code(exit_code(out), 0, "list should exit 0");
  // The listing itself is expected on standard error too, not only the hint.
  const std::string err = stderr_text(out);
  assert_contains(err, "ACTIVE:listone", "default list should contain 'ACTIVE:listone', got: ");
  // These two absences mirror what the verbose case requires; a marker renamed in pelk would make
  // them pass without testing anything, so change both cases together.
  assert_not_contains(err, "pending=", "default list must NOT contain 'pending=', got: ");
  assert_not_contains(err, "\"pelk_id\"",
                      "default list must NOT contain info.json dump signature '\"pelk_id\"', got: ");
}

HARNESS_TEST(native_list_one_verbose_full) {
  TestHome home = setup_home();
  create_listener_perch(home.path(), "listvb");
  process::Output out = run(cli_command(home.path()).arg("list").arg("--verbose"), "failed to run pelk list --verbose");
  assert_exit_code(exit_code(out), 0, "list --verbose should exit 0");
  const std::string err = stderr_text(out);
  assert_contains(err, "ACTIVE:listvb", "verbose list should contain 'ACTIVE:listvb', got: ");
  // The count is 0 because nothing has been sent to this perch.
  assert_contains(err, "pending=0", "verbose list should contain 'pending=0', got: ");
  assert_contains(err, "\"pelk_id\"", "verbose list should contain info.json dump key '\"pelk_id\"', got: ");
}

}  // namespace native_pelk
