/*
 * Runs pollers against a perch in a temporary store and checks what they hand out, in what order,
 * and how each run ends. The test thread plays both sender and reader: it delivers into the inbox,
 * starts a PollerRun, waits for text in the run's pipe and collects the PollOutcome with finish().
 * Where the order of events matters, read_until is what orders them, since it shows that the
 * poller got that far before the test delivers, stops or interrupts.
 */
#include "store/poller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "store/session.h"
#include "support/store/listener_run.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

// A poller on its own thread, writing into a pipe that the test reads.
class PollerRun : public testing::ListenerRun<Poller, PollOptions, PollOutcome> {
 public:
  // `once` overwrites options.once, so a test sets it here and not in the options it passes.
  PollerRun(const Store& store, const Perch& perch, bool once, bool output_closed = false, PollOptions options = {},
            int pipe_size = 0)
      : ListenerRun(store, perch, with_once(std::move(options), once), output_closed, pipe_size) {}

 private:
  // Static because it runs while the base is being constructed, before this object is complete.
  static PollOptions with_once(PollOptions options, bool once) {
    options.once = once;
    return options;
  }
};

class PollerTest : public ::testing::Test {
 protected:
  // The order of these members matters: each is built from the one before it, and the temporary
  // store, being first, is destroyed last.
  testing::TempStore temp;
  Store store = temp.store();
  Perch perch = store.setup("p", ::getpid(), "");
  Inbox inbox{perch.paths};
};

TEST(PollOutput, OnlyANormalMessageWakes) {
  EXPECT_FALSE(wakes_poller({}));
  // Deferred messages do not add up to a wake-up, however many wait; one normal message is enough,
  // even behind a deferred one.
  EXPECT_FALSE(wakes_poller({{"1.deferred", true}, {"2.deferred", true}}));
  EXPECT_TRUE(wakes_poller({{"1.deferred", true}, {"2.msg", false}}));
}

TEST_F(PollerTest, ASpooledMessageIsHandedOutAtStart) {
  inbox.deliver({"s", "t"}, "hello\n", false);
  PollerRun run(store, perch, true);
  PollOutcome outcome = run.finish();
  EXPECT_EQ(outcome.end, PollEnd::HandedOut);
  EXPECT_EQ(outcome.handed_out, 1u);
  // The text format puts the sender on a line of its own before the body; the time "t" is not
  // shown.
  EXPECT_EQ(run.output_now(), "__REPLY_TO__:s\nhello\n");
  EXPECT_TRUE(inbox.pending().empty());
  EXPECT_TRUE(inbox.has_message_from("s")) << "kept in read/ for reply";
}

TEST_F(PollerTest, DeferredMessagesWaitForANormalOneAndThenAllGoInArrivalOrder) {
  inbox.deliver({"d", "t"}, "DEFERRED\n", true);
  PollerRun run(store, perch, true);
  // Delivered after the run was started, so deferred messages are covered both as found and as
  // newly arrived.
  inbox.deliver({"d2", "t"}, "DEFERRED2\n", true);
  // Time for a wrong wake-up to show itself; without the pause the empty output would prove
  // nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.output_now(), "");
  EXPECT_EQ(inbox.pending().size(), 2u);

  inbox.deliver({"n", "t"}, "NORMAL\n", false);
  // Waits for the last body of the batch, so the text returned holds the two deferred messages as
  // well.
  EXPECT_EQ(run.read_until("NORMAL"), "__REPLY_TO__:d\nDEFERRED\n__REPLY_TO__:d2\nDEFERRED2\n__REPLY_TO__:n\nNORMAL\n");
  EXPECT_EQ(run.finish().end, PollEnd::HandedOut);
  EXPECT_TRUE(inbox.pending().empty());
}

TEST_F(PollerTest, WithoutOnceItKeepsHandingOutUntilInterrupted) {
  PollerRun run(store, perch, false);
  inbox.deliver({"a", "t"}, "one\n", false);
  // Waiting here keeps the two messages in separate batches, so the second one shows that the
  // poller went on after the first.
  run.read_until("one");
  inbox.deliver({"b", "t"}, "two\n", false);
  run.read_until("two");
  // Deferred, so it does not wake the poller and is still pending when the interrupt comes.
  inbox.deliver({"c", "t"}, "later\n", true);
  run.interrupt();
  PollOutcome outcome = run.finish();
  EXPECT_EQ(outcome.end, PollEnd::Interrupted);
  EXPECT_EQ(outcome.handed_out, 2u);
  EXPECT_EQ(inbox.pending().size(), 1u) << "an interrupted poller leaves pending messages alone";
}

TEST_F(PollerTest, EndsWhenThePerchIsStoppedAndKeepsItsMessages) {
  // Deferred on purpose: a normal message could be handed out before the stop arrives.
  inbox.deliver({"d", "t"}, "x", true);
  PollerRun run(store, perch, false);
  store.stop(perch);
  EXPECT_EQ(run.finish().end, PollEnd::Stopped);
  EXPECT_EQ(inbox.pending().size(), 1u);
}

TEST_F(PollerTest, EndsWhenTheWholeStateIsDeleted) {
  PollerRun run(store, perch, false);
  fs::remove_all(temp.root());
  PollOutcome outcome = run.finish();
  // The tree is removed entry by entry, so which of the two the poller notices first is a matter
  // of timing.
  EXPECT_TRUE(outcome.end == PollEnd::Removed || outcome.end == PollEnd::Stopped);
}

TEST_F(PollerTest, AStoppedPerchEndsAtOnce) {
  store.stop(perch);
  // A normal message and `once` would together hand it out; that it stays pending shows the stop
  // is heeded first.
  inbox.deliver({"a", "t"}, "x", false);
  PollerRun run(store, perch, true);
  EXPECT_EQ(run.finish().end, PollEnd::Stopped);
  EXPECT_EQ(inbox.pending().size(), 1u);
}

// A poller that sets a perch up claims it for its session: another live session's perch is
// refused before anything is written, unless the poller takes it over.
TEST_F(PollerTest, ASetUpClaimsThePerchFromAnotherLiveSessionOnlyWhenTakingItOver) {
  // Held under this process's own pid, so session s2 counts as live.
  const Perch held = setup_for_session(store, "q", ::getpid(), "s2");
  // The raw text of the record, compared again after the refusal to show that it was not
  // rewritten.
  const std::optional<std::string> record = read_file(held.paths.record());
  ListenerStart start;
  start.setup = true;
  start.session = "s1";
  try {
    // The constructor itself does the claiming, so no run is needed to be refused.
    Poller refused(store, held, start);
    ADD_FAILURE() << "another live session's perch was set up";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("perch 'q' belongs to session s2"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(held.paths.record()), record);
  EXPECT_FALSE(path_exists(held.paths.poller_lock())) << "refused before the lock was taken";
  EXPECT_FALSE(path_exists(store.root().session_file("s1")));

  // The same start with one field changed: the takeover alone makes the difference. Afterwards the
  // perch's record names s1 and the session file of s1 names q.
  start.takeover = true;
  Poller taker(store, held, start);
  EXPECT_EQ(store.read_record(held).record->session_id(), "s1");
  EXPECT_EQ(read_session_file(store.root(), "s1"), "q");
}

// With SIGPIPE ignored, a write to the closed pipe fails with an error that the poller can handle;
// by default the signal would end the whole test process.
TEST_F(PollerTest, AMessageThatCannotBeWrittenGoesBackIntoTheInbox) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string name = inbox.deliver({"a", "t"}, "precious\n", false);
  PollerRun run(store, perch, true, /*output_closed=*/true);
  // finish() passes on the error that ended the poller's thread.
  EXPECT_THROW(run.finish(), Error);
  std::vector<PendingMessage> pending = inbox.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].name, name);
}

TEST_F(PollerTest, HandedOutMessagesKeptForReplyStayBounded) {
  auto kept = [&] {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(perch.paths.read()), fs::directory_iterator()));
  };
  for (int i = 0; i < 300; ++i) inbox.deliver({"a", "t"}, "once\n", false);
  PollerRun once(store, perch, true);
  EXPECT_EQ(once.finish().handed_out, 300u);
  // 300 messages were handed out, yet a finished poller leaves exactly kReadKept of them in read/.
  EXPECT_EQ(kept(), Inbox::kReadKept);

  // Numbered bodies, so that the test can wait for the last one, 399, before it interrupts. read/
  // is already full from the first run, so pruning has to make room.
  for (int i = 0; i < 400; ++i) inbox.deliver({"b", "t"}, std::to_string(i) + "\n", false);
  PollerRun running(store, perch, false);
  running.read_until("__REPLY_TO__:b\n399\n");
  running.interrupt();
  EXPECT_EQ(running.finish().handed_out, 400u);
  EXPECT_LE(kept(), Inbox::kReadKept + 64) << "a running poller prunes now and then";
  EXPECT_GE(kept(), Inbox::kReadKept);
}

TEST_F(PollerTest, AnUnreadableMessageDoesNotStopTheOthers) {
  // Written past deliver(), so it lacks the header. It is not counted as handed out, and it does
  // not stay pending either.
  write_file_atomic(perch.paths.inbox() / "0-garbage", "no header");
  inbox.deliver({"a", "t"}, "fine\n", false);
  PollerRun run(store, perch, true);
  EXPECT_EQ(run.finish().handed_out, 1u);
  EXPECT_EQ(run.output_now(), "__REPLY_TO__:a\nfine\n");
  EXPECT_TRUE(inbox.pending().empty());
}

TEST_F(PollerTest, JsonlFormatNamesEachMessageByItsId) {
  std::string name = inbox.deliver({"s", "2026-01-01T00:00:00Z"}, "hello", false);
  PollOptions options;
  options.format = PollFormat::Jsonl;
  PollerRun run(store, perch, true, false, options);
  EXPECT_EQ(run.finish().handed_out, 1u);
  std::string id = name.substr(0, name.size() - 4);  // without ".msg"
  EXPECT_EQ(run.output_now(), R"({"id":")" + id +
                                  R"(","from":"s","time":"2026-01-01T00:00:00Z","deferred":false,"body":"hello"})"
                                  "\n");
}

TEST_F(PollerTest, ATimeoutEndsAPollThatHasNothingToHandOut) {
  // A deferred message does not count as something to hand out, so the timeout runs on and the
  // message is left where it is.
  inbox.deliver({"d", "t"}, "deferred only", true);
  PollOptions options;
  options.timeout = 50ms;
  PollerRun run(store, perch, true, false, options);
  PollOutcome outcome = run.finish();
  EXPECT_EQ(outcome.end, PollEnd::TimedOut);
  EXPECT_EQ(outcome.handed_out, 0u);
  EXPECT_EQ(inbox.pending().size(), 1u);
}

TEST_F(PollerTest, TheTimeoutCountsFromTheLastHandOut) {
  PollOptions options;
  options.timeout = 300ms;
  PollerRun run(store, perch, false, false, options);
  // Has to reach the poller within the first 300 ms. As `once` is off, the hand-out does not end
  // the run and the timeout does.
  inbox.deliver({"a", "t"}, "one\n", false);
  run.read_until("one");
  PollOutcome outcome = run.finish();
  EXPECT_EQ(outcome.end, PollEnd::TimedOut);
  EXPECT_EQ(outcome.handed_out, 1u);
}

TEST_F(PollerTest, ClaimsOfADeadPollerAreHandedOutFirstInTheirPlace) {
  std::string first = inbox.deliver({"a", "t"}, "was being written\n", false);
  inbox.deliver({"b", "t"}, "later\n", false);
  ASSERT_TRUE(inbox.claim(first));  // what a killed poller leaves behind
  PollerRun run(store, perch, true);
  PollOutcome outcome = run.finish();
  // The claim is put back before the inbox is worked through, so the older message still precedes
  // the later one and both count as handed out.
  EXPECT_EQ(outcome.returned_claims, 1u);
  EXPECT_EQ(outcome.handed_out, 2u);
  EXPECT_EQ(run.output_now(), "__REPLY_TO__:a\nwas being written\n__REPLY_TO__:b\nlater\n");
  EXPECT_TRUE(inbox.claimed().empty());
}

TEST_F(PollerTest, ATakeoverRequestEndsThePollerBetweenMessages) {
  PollerRun run(store, perch, false);
  inbox.deliver({"a", "t"}, "one\n", false);
  // The request is written after the first message went out, which fixes the count at one.
  run.read_until("one");
  write_file_atomic(perch.paths.takeover_request(), "1\n");  // pid 1: alive, and not this process
  PollOutcome outcome = run.finish();
  EXPECT_EQ(outcome.end, PollEnd::TakenOver);
  EXPECT_EQ(outcome.taken_over_by, 1);
  EXPECT_EQ(outcome.handed_out, 1u);
}

TEST_F(PollerTest, AStopInTheMiddleOfABatchEndsItAfterTheCurrentMessage) {
  // A pipe of one page: the poller waits for the reader at every message.
  const std::string body(8192, 'x');
  // A body of 8192 bytes is twice what the pipe holds, so the poller blocks inside a message until
  // the test reads.
  for (int i = 0; i < 50; ++i) inbox.deliver({"a", "t"}, body, false);
  PollerRun run(store, perch, true, false, {}, 4096);
  // Seeing the sender line means that the first message is being written, so the stop falls within
  // the batch.
  run.read_until("__REPLY_TO__:a\n");
  store.stop(perch);
  // Draining the pipe lets the blocked write finish; without it finish() would wait for a poller
  // that waits for its reader.
  run.read_until_quiet(500);  // the message it was writing, and no more
  PollOutcome outcome = run.finish();
  EXPECT_EQ(outcome.end, PollEnd::Stopped);
  EXPECT_LT(outcome.handed_out, 50u);
  // With one message handed out, for example, 49 must be pending.
  EXPECT_EQ(inbox.pending().size() + outcome.handed_out, 50u) << "the rest stays pending, nothing claimed";
  EXPECT_TRUE(inbox.claimed().empty());
}

}  // namespace
}  // namespace pelk
