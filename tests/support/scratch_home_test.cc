// The shared scratch home: pelk there never sees the caller's session, and start_poller returns
// only once the poller watches, or says why it could not.
#include "support/scratch_home.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pelk::testing::ScratchHome;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ScratchHome, PelkGetsTheHomeAndNoneOfTheCallersSession) {
  // The variables must be set before pelk() builds its command, or there would be nothing to
  // remove and the checks below would pass for any implementation.
  for (const char* variable : pelk::testing::kSessionVariables) ::setenv(variable, "from-the-shell", 1);
  ScratchHome home("support_test");
  const std::vector<std::string> environment = home.pelk({"list"}).environment();
  // The environment is already copied, so the variables can go before the checks, and later tests
  // in this process do not see them.
  for (const char* variable : pelk::testing::kSessionVariables) ::unsetenv(variable);

  auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  EXPECT_TRUE(has("HOME=" + home.home().string()));
  EXPECT_TRUE(has("QEV_HOME=" + home.root().string()));
  for (const char* variable : pelk::testing::kSessionVariables) {
    // The = ends the name: a longer variable that merely begins with the same letters does not
    // count.
    const std::string prefix = std::string(variable) + "=";
    EXPECT_FALSE(std::any_of(environment.begin(), environment.end(),
                             [&](const std::string& entry) { return entry.starts_with(prefix); }))
        << variable << " reached pelk";
  }
}

TEST(StartPoller, ReturnsOnceThePollerWatches) {
  ScratchHome home("support_test");
  pelk::testing::StartedPoller started = pelk::testing::start_poller(home, "x", {"--once"});
  // A search, not a comparison, since errors_read may hold more than the READY line; the newline
  // pins the id to exactly x.
  EXPECT_TRUE(contains(started.errors_read, "READY:x\n")) << started.errors_read;
  process::Output sent = home.run({"send", "x", "s"}, "hello\n");
  ASSERT_EQ(sent.status.code(), 0) << sent.stderr_bytes;
  process::Fd out = *started.child.take_stdout();
  // Reads to the end of the output, which comes only when the poller closes it; --once lets it end
  // after this one message.
  EXPECT_EQ(process::read_all_concurrently({out.get()}).at(0), "__REPLY_TO__:s\nhello\n");
  EXPECT_EQ(started.child.wait().code(), 0);
}

TEST(StartPoller, APollerThatEndsBeforeItWatchesIsAnErrorThatSaysWhy) {
  ScratchHome home("support_test");
  try {
    // As a path below pelkery/, this id would lead out to root()/x.
    pelk::testing::start_poller(home, "../x");
    ADD_FAILURE() << "no error for a poller that refused its id";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "pelk poll ../x --setup ended before it said READY:../x")) << e.what();
    EXPECT_TRUE(contains(e.what(), "exit status: 2")) << e.what();
  }
}

}  // namespace
