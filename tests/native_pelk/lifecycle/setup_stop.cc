// Bringing a perch into service and taking it out, on a home without any state.
#include "fixtures.h"

namespace native_pelk {

// Setup is judged by what it reports and by what it leaves on disk: the READY line and a file
// named ready in the perch's own directory.
HARNESS_TEST(native_setup) {
  TestHome home = setup_home();
  process::Output out = run(cli_command(home.path()).arg("setup").arg("testid"), "failed to run pelk setup testid");
  assert_exit_code(exit_code(out), 0, "setup should exit 0");
  assert_contains(stderr_text(out), "READY:testid", "setup stderr should contain 'READY:testid', got: ");
  assert_exists(home.path() / ".qev/pelkery/testid/ready");
}

// Stopping an id that was never set up still reports it as stopped. The exit code is not judged
// here.
HARNESS_TEST(native_stop_nonexistent) {
  TestHome home = setup_home();
  process::Output out = run(cli_command(home.path()).arg("stop").arg("nosuchid"), "failed to run pelk stop nosuchid");
  assert_contains(stderr_text(out), "STOPPED:nosuchid",
                  "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: ");
}

// With no perch in the home, stopping all of them still succeeds, and the report carries the word
// "all" in place of an id.
HARNESS_TEST(native_stop_all) {
  TestHome home = setup_home();
  process::Output out = run(cli_command(home.path()).arg("stop").arg("--all"), "failed to run pelk stop --all");
  assert_exit_code(exit_code(out), 0, "stop --all should exit 0");
  assert_contains(stderr_text(out), "STOPPED:all", "stop_all stderr should contain 'STOPPED:all', got: ");
}

}  // namespace native_pelk
