// Delivery: to a perch that was set up, to an id without a perch, and the two-argument form.
#include <optional>
#include <string>

#include "fixtures.h"

namespace native_pelk {

namespace {

// The tests fill this in by position, and most members are strings, so swapping two of them would
// still compile and quietly change what is judged.
struct DeliverCase {
  std::optional<std::string> setup_failure;  // failure-to-run message of "setup <target>", when set up
  std::string target;
  std::string from;
  std::string input;
  std::string deliver_failure;
  int exit_code;
  std::string exit_message;
  std::string marker;
  std::string marker_message;  // ends in "got: "
};

// The optional setup message doubles as the switch for setup: with a value the target is set up
// first and stopped at the end, without one the delivery meets an id that has no perch.
void run_deliver_case(const DeliverCase& c) {
  TestHome home = setup_home();
  if (c.setup_failure) run(cli_command(home.path()).arg("setup").arg(c.target), *c.setup_failure);
  // The target comes before the sender on the command line, and the message body goes in as
  // standard input.
  process::Output out =
      run(cli_command(home.path()).arg("deliver").arg(c.target).arg(c.from).input(c.input), c.deliver_failure);
  assert_exit_code(exit_code(out), c.exit_code, c.exit_message);
  assert_contains(stderr_text(out), c.marker, c.marker_message);
  if (c.setup_failure) run_ignored(cli_command(home.path()).arg("stop").arg(c.target));
}

}  // namespace

HARNESS_TEST(native_deliver) {
  run_deliver_case({"setup recvr failed", "recvr", "senderid", "hello world\n", "deliver failed", 0,
                    "deliver should exit 0", "SENT:recvr", "deliver stderr should contain 'SENT:recvr', got: "});
}

// With nullopt no setup runs, so "nosuchid" stays unknown and the delivery must end with 1 and
// NO_PERCH.
HARNESS_TEST(native_deliver_no_target) {
  run_deliver_case({std::nullopt, "nosuchid", "fromid", "msg\n", "deliver_no_target failed", 1,
                    "deliver to nonexistent should exit 1", "NO_PERCH:nosuchid",
                    "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "});
}

// Takes the same path as native_deliver, as run_deliver_case passes both target and sender for
// each case.
HARNESS_TEST(native_deliver_with_both_args_backward_compat) {
  run_deliver_case({"setup failed", "recvbc", "frombc", "compat test\n", "deliver with both args failed", 0,
                    "deliver with both args should exit 0", "SENT:recvbc",
                    "deliver with both args should succeed, got: "});
}

}  // namespace native_pelk
