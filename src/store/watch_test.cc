/*
 * Checks Watch against real inotify events in scratch directories: a rename arriving with its
 * name, the end of a watched directory, and the refusal of unsuitable targets. next_events waits
 * with poll and then drains; has looks for one event among those returned, so extra events do no
 * harm.
 */
#include "store/watch.h"

#include <poll.h>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "support/store/test_support.h"

namespace pelk {
namespace {

// Waits for the watch to become readable (generously: a missing event fails, it never flakes).
std::vector<WatchEvent> next_events(Watch& watch) {
  pollfd p{watch.fd(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return {};
  return watch.drain();
}

bool has(const std::vector<WatchEvent>& events, int wd, std::uint32_t bit, const std::string& name) {
  for (const WatchEvent& e : events) {
    if (e.wd == wd && (e.mask & bit) && e.name == name) return true;
  }
  return false;
}

TEST(Watch, ReportsRenamesIntoADirectoryWithTheName) {
  testing::ScratchDir scratch;
  Watch watch;
  int wd = watch.add(scratch.path(), IN_MOVED_TO);
  EXPECT_TRUE(watch.drain().empty()) << "nothing queued: drain must not block";
  // The watch asks only for IN_MOVED_TO, so the test passes only if the atomic write ends in a
  // rename to the final name.
  write_file_atomic(scratch.path() / "m1", "x");
  EXPECT_TRUE(has(next_events(watch), wd, IN_MOVED_TO, "m1"));
}

TEST(Watch, ReportsTheDeletionOfTheWatchedDirectory) {
  testing::ScratchDir scratch;
  fs::path dir = scratch.path() / "inbox";
  make_dirs(dir);
  Watch watch;
  int wd = watch.add(dir, IN_DELETE_SELF);
  fs::remove_all(scratch.path());
  std::vector<WatchEvent> events = next_events(watch);
  std::vector<WatchEvent> more = watch.drain();
  events.insert(events.end(), more.begin(), more.end());
  EXPECT_TRUE(has(events, wd, IN_DELETE_SELF, ""));
  // The kernel sends IN_IGNORED when it drops a watch, though the mask did not ask for it.
  EXPECT_TRUE(has(events, wd, IN_IGNORED, ""));
}

TEST(Watch, RefusesAMissingDirectoryOrAFile) {
  testing::ScratchDir scratch;
  write_file_atomic(scratch.path() / "file", "");
  Watch watch;
  EXPECT_THROW(watch.add(scratch.path() / "missing", IN_MOVED_TO), Error);
  // Without the IN_ONLYDIR that add sets, inotify would accept a plain file.
  EXPECT_THROW(watch.add(scratch.path() / "file", IN_MOVED_TO), Error);
}

}  // namespace
}  // namespace pelk
