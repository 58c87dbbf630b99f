/*
 * Exercises InboundWriter against a temporary store with a perch named bob, checking its results
 * next to the files it leaves in the inbox, the staging directory and the marks. Crashes are not
 * provoked: the tests lay down the files that one would leave and then call deliver or
 * finish_interrupted. Several tests rest on message() giving the same id at each call, which makes
 * a second deliver a message that comes again.
 */
#include "bridge/inbound.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/files.h"
#include "store/inbox.h"
#include "store/message.h"
#include "support/store/store_testing.h"
#include "testkit/read_file.h"

namespace pelk::bridge {
namespace {

using pelk::testing::TempStore;

// The body holds a NUL and a byte that is not valid UTF-8; its length of 6 is given because the
// string would otherwise end after the four letters.
InboundMessage message(const std::string& to = "bob", bool deferred = false) {
  return InboundMessage{"a.01767225600000000000.4242.0a1b2c3d",
                        Address{"alice", "a"},
                        to,
                        "2026-01-01T00:00:00Z",
                        deferred,
                        std::string("body\0\xff", 6)};
}

class Inbound : public ::testing::Test {
 protected:
  // temp_ is declared before paths_ and writer_, which are built from it. bob is seeded
  // afterwards, and the writer finds it because deliver looks the perch up at each call.
  Inbound() : paths_(bridge_paths(StateRoot(temp_.root()))), writer_(temp_.store(), paths_) {
    temp_.seed("bob", pelk::testing::record("bob", pelk::testing::live_pid()));
  }
  Inbox inbox() const { return Inbox(temp_.store().find("bob")->paths); }
  // Every message file of bob's, wherever a poller has put it.
  std::vector<std::string> all_files() const {
    std::vector<std::string> names;
    for (const fs::path& dir : {inbox().paths().inbox(), inbox().paths().claimed(), inbox().paths().read()}) {
      std::error_code ec;
      // With an error code passed, a directory that does not exist gives no entries and does not
      // throw.
      for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The bridge's state as a crash left it: the staged file, and the mark if it was made.
  void crashed_after_staging(bool marked, const InboundMessage& m) const {
    paths_.root.make_dirs(paths_.inbound() / m.to);
    // The suffix is fixed here; `m.deferred` is not looked at.
    paths_.root.write_file_atomic(paths_.inbound() / m.to / (m.id + ".msg"),
                                  encode_header({m.from.text(), m.sent}) + m.body);
    if (marked) {
      paths_.root.make_dirs(paths_.seen());
      paths_.root.touch_file(paths_.seen() / m.id);
    }
  }

  TempStore temp_;
  BridgePaths paths_;
  InboundWriter writer_;
};

TEST_F(Inbound, AMessageArrivesOnceWithItsSenderAndBody) {
  EXPECT_EQ(writer_.deliver(message()), Delivery::Delivered);
  std::vector<PendingMessage> pending = inbox().pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending[0].deferred);
  EXPECT_EQ(testkit::read_file(inbox().paths().inbox() / pending[0].name),
            "{\"from\":\"alice@a\",\"sent\":\"2026-01-01T00:00:00Z\",\"by\":\"bridge\"}\n" + message().body);
  EXPECT_EQ(writer_.deliver(message()), Delivery::AlreadyDelivered);
  EXPECT_EQ(all_files().size(), 1u);
  EXPECT_TRUE(fs::is_empty(paths_.inbound() / "bob"));
}

TEST_F(Inbound, ADeferredMessageStaysDeferred) {
  EXPECT_EQ(writer_.deliver(message("bob", true)), Delivery::Delivered);
  ASSERT_EQ(inbox().pending().size(), 1u);
  EXPECT_TRUE(inbox().pending()[0].deferred);
}

// However far a poller took the first copy, a second one is recognised.
TEST_F(Inbound, AMessageThatComesAgainAfterAPollerHandedItOutIsNotWrittenTwice) {
  ASSERT_EQ(writer_.deliver(message()), Delivery::Delivered);
  const std::string name = inbox().pending()[0].name;
  ASSERT_TRUE(inbox().claim(name));
  inbox().done(name);
  EXPECT_EQ(writer_.deliver(message()), Delivery::AlreadyDelivered);
  // After this no copy of the file is left in the inbox, claimed or read directories, so the mark
  // alone has to answer.
  inbox().prune_read(0);
  EXPECT_EQ(writer_.deliver(message()), Delivery::AlreadyDelivered);
  EXPECT_TRUE(all_files().empty());
}

TEST_F(Inbound, ACrashBeforeTheMarkStagesTheMessageAnew) {
  crashed_after_staging(/*marked=*/false, message());
  EXPECT_EQ(writer_.deliver(message()), Delivery::Delivered);
  EXPECT_EQ(all_files().size(), 1u);
  EXPECT_EQ(writer_.deliver(message()), Delivery::AlreadyDelivered);
  EXPECT_EQ(all_files().size(), 1u);
}

TEST_F(Inbound, ACrashAfterTheMarkIsFinishedByTheNextCopyOrAtStart) {
  crashed_after_staging(/*marked=*/true, message());
  // Delivered although nothing was written anew: the staged file reached the inbox by this call.
  EXPECT_EQ(writer_.deliver(message()), Delivery::Delivered);
  EXPECT_EQ(all_files().size(), 1u);

  InboundMessage second = message();
  // The ids differ in their second field, so the three messages do not share marks or staged
  // files.
  second.id = "a.01767225600000000001.4242.0a1b2c3d";
  crashed_after_staging(/*marked=*/true, second);
  InboundMessage third = message();
  third.id = "a.01767225600000000002.4242.0a1b2c3d";
  crashed_after_staging(/*marked=*/false, third);
  paths_.root.write_file_atomic(paths_.inbound() / "bob" / ".x.msg.tmp.1.2.3", "half");
  // Only the second counts, as it has its mark. With the first from above that makes two files,
  // and the third, removed from staging here, is delivered when it comes again.
  EXPECT_EQ(writer_.finish_interrupted(), 1u);
  EXPECT_EQ(all_files().size(), 2u);
  EXPECT_TRUE(fs::is_empty(paths_.inbound() / "bob")) << "unmarked and half-written staging is removed";
  EXPECT_EQ(writer_.deliver(second), Delivery::AlreadyDelivered);
  EXPECT_EQ(writer_.deliver(third), Delivery::Delivered);
  EXPECT_EQ(all_files().size(), 3u);
}

TEST_F(Inbound, AMessageForAMissingPerchWritesNothing) {
  EXPECT_EQ(writer_.deliver(message("carol")), Delivery::NoPerch);
  EXPECT_FALSE(path_exists(paths_.dir));
  // The refusal left no mark, so the same id is delivered once the perch exists.
  temp_.seed("carol", pelk::testing::record("carol", pelk::testing::live_pid()));
  EXPECT_EQ(writer_.deliver(message("carol")), Delivery::Delivered);
}

TEST_F(Inbound, IdsAreForgottenOnlyWhenOlderThanAsked) {
  ASSERT_EQ(writer_.deliver(message()), Delivery::Delivered);
  EXPECT_EQ(writer_.forget_older_than(std::chrono::hours(1)), 0u);
  EXPECT_TRUE(writer_.seen(message().id));
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 seconds after the
  // epoch, far more than an hour ago.
  const struct timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (paths_.seen() / message().id).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(writer_.forget_older_than(std::chrono::hours(1)), 1u);
  EXPECT_FALSE(writer_.seen(message().id));
}

}  // namespace
}  // namespace pelk::bridge
