// Poll delivery: to a poller that is already waiting, and from the spool to one started later.
#include <chrono>
#include <thread>

#include "fixtures.h"

namespace native_pelk {

namespace {

// Both tests run the command line tool against a home of their own. The first starts the poller as
// a child process, gives it time to come up, delivers to it and then collects its output. The
// second delivers while no poller runs and polls afterwards. Both polls use --once, so the child
// ends after the hand-out and waiting for its output returns.
constexpr std::chrono::milliseconds kPollStartPause{500};

}  // namespace

HARNESS_TEST(native_poll_and_deliver) {
  TestHome home = setup_home();
  RunningChild poll(cli_command(home.path()).arg("poll").arg("p2ptest").arg("--setup").arg("--once"),
                    "failed to spawn poll");
  // The perch is made by --setup inside the child, and the child sends no signal when it is ready,
  // so the deliver has to be held back here.
  std::this_thread::sleep_for(kPollStartPause);
  process::Output delivered = run(
      cli_command(home.path()).arg("deliver").arg("p2ptest").arg("sender").input("hello via tcp\n"), "deliver failed");
  assert_contains(stderr_text(delivered), "SENT:p2ptest", "deliver should confirm SENT:p2ptest, got: ");
  process::Output polled = poll.wait_with_output("failed to wait for poll");
  assert_contains(stdout_text(polled), "hello via tcp", "poll should have received the message, got stdout: ");
}

HARNESS_TEST(native_spool_fallback) {
  TestHome home = setup_home();
  run(cli_command(home.path()).arg("setup").arg("spooltest"), "setup spooltest failed");
  process::Output delivered =
      run(cli_command(home.path()).arg("deliver").arg("spooltest").arg("sender2").input("spooled message\n"),
          "deliver to spooltest failed");
  assert_exit_code(exit_code(delivered), 0, "");
  RunningChild poll(cli_command(home.path()).arg("poll").arg("spooltest").arg("--once"),
                    "failed to spawn poll for spool test");
  std::string text = stdout_text(poll.wait_with_output("failed to wait for poll spool"));
  // Either half of the hand-out is enough: the body itself or the reply line that names sender2.
  bool received =
      text.find("spooled message") != std::string::npos || text.find("__REPLY_TO__:sender2") != std::string::npos;
  assert_true(received, "poll should have received the spooled message, got stdout: " + text);
}

}  // namespace native_pelk
