/*
 * Drives an Inbox over a real directory tree, then checks both what its calls return and which
 * files lie in inbox/, claimed/, read/ and tmp/. The file name that deliver() returns is the
 * handle that ties a test together: it goes on to claim(), read_claimed(), done() or give_back(),
 * and is compared with the directory listings. Order is checked through those names too, since
 * arrival order is name order. The last two tests leave the class aside and run the free counting
 * functions on files written by hand.
 */
#include "store/inbox.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "support/store/store_testing.h"
#include "support/store/test_support.h"

namespace pelk {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  // Only inbox/ is made here. claimed/ and read/ stay missing until a call needs them, which lets
  // a test put something else in their place first.
  void SetUp() override { make_dirs(inbox.paths().inbox()); }

  std::vector<std::string> pending_names() const {
    std::vector<std::string> names;
    for (const PendingMessage& m : inbox.pending()) names.push_back(m.name);
    return names;
  }
  // A missing directory gives an empty list, so an expectation of no files also holds when the
  // directory was never made. Names come in the directory's own order, which is unspecified: sort
  // them before comparing more than one.
  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> names;
    if (!is_dir(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
  }

  // Must stay declared before inbox, whose initializer calls scratch.path(); members are
  // initialized in declaration order.
  testing::ScratchDir scratch;
  Inbox inbox{PerchPaths{StateRoot(scratch.path()), scratch.path() / "perch"}};
};

TEST_F(InboxTest, BodiesFromDescriptorsArriveByteForByte) {
  // 5,242,897 bytes: too long for one small buffer, and the odd 17 at the end leaves a partial
  // last chunk for any even buffer size.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two chunks:
  // one that is dropped, doubled or swapped changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  // The explicit length keeps both NUL bytes; built from the bare literal, the string would end
  // after "a".
  std::string with_nul("a\0b\0\n", 5);
  for (const std::string& body : {std::string(), with_nul, big}) {
    fs::path source = scratch.path() / "body";
    write_file_atomic(source, body);
    int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string name = inbox.deliver({"snd", "t"}, fd, false);
    ::close(fd);
    ASSERT_TRUE(inbox.claim(name));
    Message message = inbox.read_claimed(name);
    EXPECT_EQ(read_message(inbox.paths().claimed() / name).body, message.body);
    EXPECT_EQ(message.header.from, "snd");
    EXPECT_EQ(message.body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body; the size
    // check above gives the readable numbers.
    EXPECT_TRUE(message.body == body);
  }
  EXPECT_TRUE(files_in(inbox.paths().tmp()).empty());
}

TEST_F(InboxTest, AFailedBodyReadLeavesNothingBehind) {
  // Opening a directory read-only succeeds, so the failure comes from the first read, once
  // deliver() is already at work.
  int dir_fd = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  EXPECT_THROW(inbox.deliver({"snd", "t"}, dir_fd, false), Error);  // read(2) on a directory: EISDIR
  ::close(dir_fd);
  EXPECT_TRUE(inbox.pending().empty());
  EXPECT_TRUE(files_in(inbox.paths().tmp()).empty());
}

TEST_F(InboxTest, PendingIsArrivalOrderAndSkipsWhatIsNoMessage) {
  std::string first = inbox.deliver({"a", "t"}, "1", false);
  std::string second = inbox.deliver({"b", "t"}, "2", true);
  std::string third = inbox.deliver({"c", "t"}, "3", false);
  write_file_atomic(inbox.paths().inbox() / ".half-written", "x");
  make_dirs(inbox.paths().inbox() / "not-a-file");

  std::vector<PendingMessage> pending = inbox.pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending_names(), (std::vector<std::string>{first, second, third}));
  EXPECT_FALSE(pending[0].deferred);
  EXPECT_TRUE(pending[1].deferred);
}

// A backlog longer than the first part that the list puts in order, listed from the inbox's kept
// descriptor in the directory's own order, comes out oldest first; a later listing starts over
// from the first entry and sees what came since.
TEST_F(InboxTest, OneListingOfABacklogIsTakenOldestFirst) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back(inbox.deliver({"a", "t"}, std::to_string(i), i % 7 == 0));
  write_file_atomic(inbox.paths().inbox() / ".half-written", "x");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PendingList list = inbox.list_pending();
    ASSERT_EQ(list.size(), names.size());
    std::vector<std::string> taken;
    while (std::optional<PendingMessage> message = list.next()) {
      // taken.size() is still the index of this message, as the push comes after. Indexes 0, 7, 14
      // and so on were delivered as deferred.
      EXPECT_EQ(message->deferred, taken.size() % 7 == 0) << message->name;
      taken.push_back(message->name);
    }
    EXPECT_EQ(taken, names);
    EXPECT_FALSE(list.next()) << "after the last";
    // names.size() is read before the push, so it is the new message's index: 300 in the first
    // round, and 300 % 7 is 6, hence not deferred. The second round then expects 301 names.
    names.push_back(inbox.deliver({"a", "t"}, "late", names.size() % 7 == 0));
  }
}

TEST_F(InboxTest, APendingMessageIsReadWhereItWaitsAndMarkedReadOnce) {
  const std::string name = inbox.deliver({"a", "t"}, "body", false);
  std::optional<Message> message = inbox.read_pending(name);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, "body");
  EXPECT_EQ(pending_names(), std::vector<std::string>{name}) << "reading marks nothing";
  EXPECT_TRUE(inbox.mark_read(name));
  EXPECT_EQ(files_in(inbox.paths().read()), std::vector<std::string>{name});
  EXPECT_FALSE(inbox.mark_read(name)) << "gone";
  EXPECT_FALSE(inbox.read_pending(name)) << "gone";
  fs::create_symlink(scratch.path(), inbox.paths().inbox() / "1-link.msg");
  EXPECT_THROW(inbox.read_pending("1-link.msg"), Error) << "a link is not read through";
}

TEST_F(InboxTest, MissingInboxHoldsNothing) {
  Inbox none(PerchPaths{StateRoot(scratch.path()), scratch.path() / "no-such-perch"});
  EXPECT_TRUE(none.pending().empty());
  EXPECT_FALSE(none.has_message_from("x"));
}

TEST_F(InboxTest, AMessageIsClaimedOnceAndCanBeGivenBack) {
  std::string name = inbox.deliver({"a", "t"}, "body", false);
  std::optional<fs::path> claimed = inbox.claim(name);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, inbox.paths().claimed() / name);
  EXPECT_EQ(read_message(*claimed).body, "body");
  EXPECT_FALSE(inbox.claim(name)) << "a second reader must not get it";
  EXPECT_TRUE(inbox.pending().empty());
  EXPECT_EQ(inbox.claimed(), std::vector<std::string>{name});

  inbox.give_back(name);
  EXPECT_EQ(pending_names(), std::vector<std::string>{name});
  EXPECT_TRUE(inbox.claimed().empty());
}

TEST_F(InboxTest, AClaimIsDoneOnlyWhenMarkedSoAndThenKeptInRead) {
  std::string name = inbox.deliver({"a", "t"}, "body", false);
  ASSERT_TRUE(inbox.claim(name));
  EXPECT_TRUE(files_in(inbox.paths().read()).empty()) << "a claim is not yet handed out";
  inbox.done(name);
  EXPECT_EQ(files_in(inbox.paths().read()), std::vector<std::string>{name});
  EXPECT_TRUE(inbox.claimed().empty());
  // done() treats a missing claim as an error, unlike mark_read(), which returns false for a
  // message that is gone.
  EXPECT_THROW(inbox.done(name), Error) << "done twice";
}

TEST_F(InboxTest, EveryClaimGoesBackAtOnceInItsPlace) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back(inbox.deliver({"a", "t"}, std::to_string(i), false));
  // Claims the middle three and leaves the first and last waiting, so the returned ones must sort
  // in between them again.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(inbox.claim(names[i]));
  EXPECT_EQ(inbox.give_back_all_claimed(), 3u);
  EXPECT_EQ(pending_names(), names);
  EXPECT_EQ(inbox.give_back_all_claimed(), 0u);
}

TEST_F(InboxTest, ALinkPlantedAsClaimedFailsTheFirstClaimAndTakesNothing) {
  std::string name = inbox.deliver({"a", "t"}, "body", false);
  // Works only because nothing has claimed yet: after a first claim, claimed/ would exist and its
  // descriptor would already be open.
  fs::create_directory_symlink(scratch.path(), inbox.paths().claimed());
  EXPECT_THROW(inbox.claim(name), Error);
  EXPECT_EQ(pending_names(), std::vector<std::string>{name});
}

TEST_F(InboxTest, ConcurrentClaimsHandEachMessageToOneReader) {
  for (int i = 0; i < 200; ++i) inbox.deliver({"a", "t"}, std::to_string(i), false);
  // Listed once, before the threads start, so both try the same 200 names: 400 attempts, of which
  // exactly 200 may succeed. The first claims also race to open claimed/.
  std::vector<PendingMessage> pending = inbox.pending();
  std::atomic<int> claims{0};
  auto reader = [&] {
    for (const PendingMessage& m : pending) {
      if (inbox.claim(m.name)) ++claims;
    }
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(claims.load(), 200);
}

TEST_F(InboxTest, ReadKeepsOnlyTheNewest) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back(inbox.deliver({"a", "t"}, "x", false));
    inbox.claim(names.back());
    inbox.done(names.back());
  }
  // Of five messages handed out in order, the first three go and names[3] and names[4] stay.
  inbox.prune_read(2);
  std::vector<std::string> kept = files_in(inbox.paths().read());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{names[3], names[4]}));
}

TEST_F(InboxTest, KnowsWhoSentPendingAndHandedOutMessages) {
  // One sender for each place that is searched: "early" ends in read/, "middle" in claimed/,
  // "late" in inbox/.
  std::string handed_out = inbox.deliver({"early", "t"}, "x", false);
  inbox.claim(handed_out);
  inbox.done(handed_out);
  std::string being_written = inbox.deliver({"middle", "t"}, "x", false);
  inbox.claim(being_written);
  inbox.deliver({"late", "t"}, "x", true);
  // Has no header to take a sender from. The search must pass over it without throwing, and must
  // not take its file name for a sender.
  write_file_atomic(inbox.paths().inbox() / "garbage", "not a message");
  EXPECT_TRUE(inbox.has_message_from("early"));
  EXPECT_TRUE(inbox.has_message_from("middle"));
  EXPECT_TRUE(inbox.has_message_from("late"));
  EXPECT_FALSE(inbox.has_message_from("stranger"));
  EXPECT_FALSE(inbox.has_message_from("garbage"));
}

TEST_F(InboxTest, SweepRemovesOnlyWhatDeadWritersLeft) {
  // Yields the pid of a process that has ended. The wait below matters: until it is reaped, the
  // child is a zombie whose pid still exists. _exit() keeps it from running the test program's
  // exit handlers.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  make_dirs(inbox.paths().tmp());
  // The writer's pid stands between the two dots; here it is the dead child's, in the next name
  // this running test's own.
  std::string dead = "1." + std::to_string(child) + ".1";
  std::string alive = "1." + std::to_string(::getpid()) + ".2";
  write_file_atomic(inbox.paths().tmp() / dead, "half");
  write_file_atomic(inbox.paths().tmp() / alive, "half");
  EXPECT_EQ(inbox.sweep_abandoned(), 1u);
  EXPECT_EQ(files_in(inbox.paths().tmp()), std::vector<std::string>{alive});
}

using testing::live_pid;
using testing::record;
using testing::TempStore;

TEST(InboxCount, CountsRegularFilesWithoutALeadingDot) {
  TempStore t;
  fs::path inbox = t.seed("p", record("p", live_pid())) / "inbox";
  EXPECT_EQ(count_pending(inbox), 0u);
  write_file_atomic(inbox / "m1", "one");
  // Counting opens no file, so an empty one counts as pending like any other.
  write_file_atomic(inbox / "m2", "");
  write_file_atomic(inbox / ".m3.tmp", "being written");
  make_dirs(inbox / "subdir");
  EXPECT_EQ(count_pending(inbox), 2u);
  EXPECT_EQ(count_pending(t.root() / "no/such/inbox"), 0u);
}

TEST(InboxCount, CountsTheDeferredOnesApart) {
  TempStore t;
  fs::path inbox = t.seed("p", record("p", live_pid())) / "inbox";
  write_file_atomic(inbox / "1.msg", "one");
  write_file_atomic(inbox / "2.deferred", "two");
  write_file_atomic(inbox / "3.deferred", "three");
  // The leading dot rules it out despite its suffix. That leaves three pending, and the two
  // deferred are part of those three.
  write_file_atomic(inbox / ".4.deferred", "being written");
  InboxCount count = count_inbox(inbox);
  EXPECT_EQ(count.pending, 3u);
  EXPECT_EQ(count.deferred, 2u);
}

}  // namespace
}  // namespace pelk
