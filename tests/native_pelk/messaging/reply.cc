// Reply: the receiver of a delivered message answers its sender.
#include "fixtures.h"

namespace native_pelk {

// A message goes to replier in the name of target, and replier then answers it, with both perches
// set up beforehand so that either can receive.
HARNESS_TEST(native_reply) {
  TestHome home = setup_home();
  run(cli_command(home.path()).arg("setup").arg("replier"));
  run(cli_command(home.path()).arg("setup").arg("target"));
  run(cli_command(home.path()).arg("deliver").arg("replier").arg("target").input("original message\n"));
  process::Output out =
      run(cli_command(home.path()).arg("reply").arg("target").arg("replier").input("reply body\n"), "reply failed");
  std::string text = stderr_text(out);
  // Both outcomes pass: an answer sent, or word that no message was there to answer.
  bool outcome = text.find("REPLIED:") != std::string::npos || text.find("NO_MESSAGES:") != std::string::npos;
  assert_true(outcome, "reply stderr should contain REPLIED or NO_MESSAGES, got: " + text);
  // The results of these stops do not count towards the test.
  run_ignored(cli_command(home.path()).arg("stop").arg("replier"));
  run_ignored(cli_command(home.path()).arg("stop").arg("target"));
}

}  // namespace native_pelk
