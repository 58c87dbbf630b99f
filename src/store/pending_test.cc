/*
 * Checks the inbox counts on real directories made in a temporary store, with decoys that must not
 * count.
 */
#include "store/pending.h"

#include <gtest/gtest.h>

#include "support/store/store_testing.h"

namespace pelk {
namespace {

using testing::live_pid;
using testing::record;
using testing::TempStore;

TEST(Pending, CountsRegularFilesWithoutALeadingDot) {
  TempStore t;
  fs::path inbox = t.seed("p", record("p", live_pid())) / "inbox";
  EXPECT_EQ(count_pending(inbox), 0u);
  write_file_atomic(inbox / "m1", "one");
  // An empty file still counts: the content is not looked at.
  write_file_atomic(inbox / "m2", "");
  write_file_atomic(inbox / ".m3.tmp", "being written");
  make_dirs(inbox / "subdir");
  // Only m1 and m2 remain; the dot name and the directory are skipped.
  EXPECT_EQ(count_pending(inbox), 2u);
  EXPECT_EQ(count_pending(t.root() / "no/such/inbox"), 0u);
}

TEST(Pending, CountsTheDeferredOnesApart) {
  TempStore t;
  fs::path inbox = t.seed("p", record("p", live_pid())) / "inbox";
  write_file_atomic(inbox / "1.msg", "one");
  write_file_atomic(inbox / "2.deferred", "two");
  write_file_atomic(inbox / "3.deferred", "three");
  write_file_atomic(inbox / ".4.deferred", "being written");
  InboxCount count = count_inbox(inbox);
  // Three, not one: the deferred messages are part of the pending figure.
  EXPECT_EQ(count.pending, 3u);
  EXPECT_EQ(count.deferred, 2u);
}

}  // namespace
}  // namespace pelk
