/*
 * Runs the watcher against a perch in a temporary store and compares the text it writes and the
 * outcome it ends with. Messages go in through an Inbox on the same perch while the watcher runs
 * beside the test, so most checks first wait for a given text or for a spell of silence. The
 * wording of a notice and the pacing of lines are tested apart, with plain values and no running
 * watcher.
 */
#include "store/watcher.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "process/process.h"
#include "store/error.h"
#include "store/files.h"
#include "store/host.h"
#include "store/inbox.h"
#include "support/store/listener_run.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

using WatcherRun = testing::ListenerRun<Watcher, WatchOptions, WatchOutcome>;

// The longest gap is 16 times the first: with 200 ms it is 3.2 s, so the growing gaps a test sees
// stay below the cap. The default of a minute keeps reminders out of tests that count lines.
WatchOptions options_for(const std::string& id, std::chrono::milliseconds first_reminder = 1min) {
  WatchOptions options;
  options.read_command = "pelk read " + id;
  options.first_reminder = first_reminder;
  options.longest_reminder = first_reminder * 16;
  return options;
}

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class WatcherTest : public ::testing::Test {
 protected:
  // What pelk read does: every pending message claimed, written out, and only then done.
  void read_all() {
    // The list is taken once and serves both loops, so a message that arrives during the pause is
    // neither claimed nor marked done, and stays pending. A failed ASSERT_TRUE leaves only this
    // helper; the calling test goes on.
    std::vector<PendingMessage> pending = inbox.pending();
    for (const PendingMessage& m : pending) ASSERT_TRUE(inbox.claim(m.name));
    // Keeps the messages claimed but not done for a moment, so that a running watcher can meet
    // that state.
    std::this_thread::sleep_for(20ms);
    for (const PendingMessage& m : pending) inbox.done(m.name);
  }

  // The order of these members matters: each is built from the one before it, and temp is
  // destroyed last.
  testing::TempStore temp;
  Store store = temp.store();
  Perch perch = store.setup("lead", ::getpid(), "");
  Inbox inbox{perch.paths};
};

TEST(WaitingNotice, NamesTheCountTheSendersAndTheReadCommandInOneShortLine) {
  struct Case {
    std::size_t count;
    // An empty list drops the ", from" part altogether.
    std::vector<std::string> senders;
    // No value gives the wording of a first notice. A value adds "still" and the time since the
    // last one, in whole units: 61 s reads as "1 minute", 5 s as "5 seconds".
    std::optional<std::chrono::seconds> waited;
    std::string expected;
  } cases[] = {
      {1, {"bob"}, std::nullopt, "pelk: 1 message waits at lead, from bob. Read it with: pelk read lead\n"},
      {3,
       {"bob", "carol"},
       std::nullopt,
       "pelk: 3 messages wait at lead, from bob, carol. Read them with: pelk read lead\n"},
      {3,
       {"bob"},
       61s,
       "pelk: 3 messages still wait at lead (told 1 minute ago), from bob. Read them with: pelk read lead\n"},
      {2,
       {"bob"},
       5s,
       "pelk: 2 messages still wait at lead (told 5 seconds ago), from bob. Read them with: pelk read lead\n"},
      {2, {}, std::nullopt, "pelk: 2 messages wait at lead. Read them with: pelk read lead\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(waiting_notice(c.count, c.senders, "lead", "pelk read lead", c.waited), c.expected);

  // Senders of the longest ids: as many as fit, the rest counted, and the line stays short.
  std::vector<std::string> many;
  // Makes 26 senders of 64 characters each, 1664 characters before any separator.
  for (char c = 'a'; c <= 'z'; ++c) many.push_back(std::string(63, c) + "x");
  const std::string line = waiting_notice(500, many, std::string(64, 'p'), "pelk read " + std::string(64, 'p'), 600s);
  EXPECT_LE(line.size(), kMaxNoticeLength) << line;
  EXPECT_EQ(lines_in(line), 1u);
  EXPECT_TRUE(std::regex_search(line, std::regex(" and \\d+ more\\. Read them with: pelk read p+\n$"))) << line;
  // The 300-character command leaves no room for even one sender's name, so the notice falls back
  // to the number of senders.
  const std::string nobody_fits =
      waiting_notice(9, {std::string(64, 'q')}, std::string(64, 'p'), std::string(300, 'c'), 600s);
  EXPECT_NE(nobody_fits.find(", from 1 senders."), std::string::npos) << nobody_fits;
}

TEST_F(WatcherTest, ABurstIsToldOnceAndWhatComesAfterTheReadIsToldAgain) {
  WatcherRun run(store, perch, options_for("lead"));
  // Even numbers are carol's, so she is always first. The watcher may look at any point of the
  // burst, which is why the pattern below accepts carol alone or carol with bob, and any count.
  for (int i = 0; i < 50; ++i) inbox.deliver({i % 2 ? "bob" : "carol", "t"}, "m" + std::to_string(i), false);
  run.read_until("Read them with: pelk read lead\n");
  std::string told = run.read_until_quiet(300);
  EXPECT_EQ(lines_in(told), 1u) << "one line however many come: " << told;
  EXPECT_TRUE(std::regex_match(told, std::regex("pelk: \\d+ messages? waits? at lead, from (carol, bob|carol)\\. "
                                                "Read (it|them) with: pelk read lead\n")))
      << told;
  EXPECT_EQ(inbox.pending().size(), 50u) << "a watcher hands nothing out";

  read_all();
  inbox.deliver({"dave", "t"}, "after the read", false);
  // The reads return everything written since the start, so the new line is expected after the old
  // one. It counts 1 message, not 51, because the first 50 were read.
  EXPECT_EQ(run.read_until("from dave"),
            told + "pelk: 1 message waits at lead, from dave. Read it with: pelk read lead\n");
  run.interrupt();
  WatchOutcome outcome = run.finish();
  EXPECT_EQ(outcome.end, PollEnd::Interrupted);
  EXPECT_EQ(outcome.notices, 2u);
}

TEST_F(WatcherTest, WhatWaitsAtTheStartIsToldAtOnceAndDeferredMessagesAloneAreNot) {
  inbox.deliver({"bob", "t"}, "early", false);
  {
    // The inner scope ends this run before the next one is made, since a perch admits one watcher
    // at a time.
    WatcherRun run(store, perch, options_for("lead"));
    EXPECT_EQ(run.read_until("\n"), "pelk: 1 message waits at lead, from bob. Read it with: pelk read lead\n");
  }
  read_all();
  WatcherRun run(store, perch, options_for("lead"));
  // The last argument marks the message as deferred: it causes no notice itself, but is counted
  // once carol's message causes one.
  inbox.deliver({"bob", "t"}, "later will do", true);
  EXPECT_EQ(run.read_until_quiet(300), "");
  inbox.deliver({"carol", "t"}, "now", false);
  EXPECT_EQ(run.read_until("\n"), "pelk: 2 messages wait at lead, from bob, carol. Read them with: pelk read lead\n");
}

TEST_F(WatcherTest, AMessageBeingReadIsNoNewsAndWhatStillWaitsIsRemindedFurtherApart) {
  inbox.deliver({"bob", "t"}, "in parts", false);
  WatcherRun run(store, perch, options_for("lead", 200ms));
  run.read_until("\n");
  // A reader that shows a part claims the message and puts it back: not a new message.
  ASSERT_TRUE(inbox.claim(inbox.pending()[0].name));
  // Long enough for the claim to be noticed, yet well before the first reminder at 200 ms.
  std::this_thread::sleep_for(50ms);
  inbox.give_back(inbox.claimed()[0]);
  run.read_until("still wait");
  // Reminders at 200 ms, 600 ms and 1400 ms, then 1600 ms later: three before 1.2 s of quiet.
  std::string told = run.read_until_quiet(1200);
  // The first notice is taken off the count. The gaps double (200, 400, 800, 1600 ms), so the
  // fourth reminder is due at 3000 ms, after the silence that began at 1400 ms has been accepted
  // at 2600 ms. A message given back and told as new would add a line.
  EXPECT_EQ(lines_in(told) - 1, 3u) << told;
  EXPECT_EQ(told.rfind("pelk: 1 message waits at lead, from bob.", 0), 0u) << told;
  // The 200 ms since the first notice are cut down to 0 whole seconds.
  EXPECT_NE(
      told.find("\npelk: 1 message still waits at lead (told 0 seconds ago), from bob. Read it with: pelk read lead\n"),
      std::string::npos)
      << told;
  read_all();
  // This silence lasts from about 2600 to 3800 ms and so covers the reminder that was due at 3000
  // ms.
  EXPECT_EQ(run.read_until_quiet(1200), told) << "nothing is reminded once it was read";
}

TEST_F(WatcherTest, EndsWhenItsHostEnds) {
  process::Child host = process::Command("sleep").arg("30").spawn();
  UniqueFd host_end = process_end_fd(host.id());
  ASSERT_GE(host_end.get(), 0);
  WatchOptions options = options_for("lead");
  options.ends.host_fd = host_end.get();
  testing::Pipe out;
  options.out_fd = out.fds[1];
  Watcher watcher(store, perch, ListenerStart{});
  std::optional<WatchOutcome> outcome;
  // run blocks until the watcher ends, so it gets its own thread. The outcome is read only after
  // join, which makes the access free of a race.
  std::thread thread([&] { outcome = watcher.run(options); });
  std::this_thread::sleep_for(100ms);
  const auto killed = std::chrono::steady_clock::now();
  host.kill();
  host.wait();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, PollEnd::HostGone);
}

TEST_F(WatcherTest, OneWatcherAPerchBesideAPoller) {
  WatcherRun run(store, perch, options_for("lead"));
  try {
    Watcher second(store, perch, ListenerStart{});
    ADD_FAILURE() << "a second watcher was let in";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("perch 'lead' already has a watcher"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("pelk watch lead --takeover"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(listener_presence(perch.paths, ListenerKind::Watcher).listening);
  EXPECT_FALSE(poller_presence(perch.paths).listening) << "a watcher is no poller";
  // Watcher and poller hold separate locks, so this succeeds while the watcher is still running; a
  // throw would fail the test.
  ListenerLock poller = ListenerLock::acquire(perch.paths, "lead");  // a reader can still take the poller's lock
}

TEST_F(WatcherTest, EndsWhenThePerchIsStoppedOrTakenOver) {
  {
    WatcherRun run(store, perch, options_for("lead"));
    store.stop(perch);
    EXPECT_EQ(run.finish().end, PollEnd::Stopped);
  }
  // The perch was stopped above, so it is set up again for the second run.
  perch = store.setup("lead", ::getpid(), "");
  WatcherRun run(store, perch, options_for("lead"));
  write_file_atomic(perch.paths.watcher_takeover_request(), "1\n");  // pid 1: alive, and not this process
  EXPECT_EQ(run.finish().end, PollEnd::TakenOver);
}

// A fixed time, so that the pace tests never read the clock or sleep.
const LinePace::Clock::time_point t0 = LinePace::Clock::time_point{} + 1h;

TEST(LinePace, ABurstGoesAtOnceThenOneLineAnInterval) {
  LinePace pace(3, 1000ms, t0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pace.next(t0), t0) << "line " << i + 1;
    pace.went(t0);
  }
  // next only tells when a line wanted at the given time may go; went is what uses up the
  // allowance. That is why next can be asked twice below without a went between.
  EXPECT_EQ(pace.next(t0), t0 + 1000ms);
  pace.went(t0 + 1000ms);
  EXPECT_EQ(pace.next(t0 + 1000ms), t0 + 2000ms);
  EXPECT_EQ(pace.next(t0 + 5000ms), t0 + 5000ms) << "a line that comes late goes at once";
}

TEST(LinePace, QuietTimeGivesBackTheBurstAndNoMore) {
  LinePace pace(3, 1000ms, t0);
  for (int i = 0; i < 3; ++i) pace.went(t0);
  // At one line a second, 60 s would earn 60 lines, but the allowance is capped at the burst of 3,
  // so the fourth line waits again.
  const LinePace::Clock::time_point later = t0 + 60s;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pace.next(later), later) << "line " << i + 1;
    pace.went(later);
  }
  EXPECT_EQ(pace.next(later), later + 1000ms);
}

// The host passes a Monitor's first 10 events, then one every 2 s (a bucket of 10 that fills by
// one every 2 s), and an event comes up to 300 ms after its line. A watcher that writes whenever
// the pace lets it, for ten minutes, never finds that bucket empty.
TEST(LinePace, TheWatchersPaceStaysWithinTheHostsLimit) {
  // The defaults are used on purpose: a change to the default burst or pace is checked against the
  // host's limit here.
  const WatchOptions options;
  LinePace pace(options.burst, options.pace, t0);
  double tokens = 10;
  LinePace::Clock::time_point last = t0;
  LinePace::Clock::time_point line = t0;
  for (int i = 0; line < t0 + 10min; ++i) {
    line = pace.next(line);
    pace.went(line);
    // Even lines arrive 300 ms late and odd ones at once, which pushes events closer together than
    // the lines were written.
    const LinePace::Clock::time_point event = line + (i % 2 == 0 ? 300ms : 0ms);
    if (event > last) tokens = std::min(10.0, tokens + std::chrono::duration<double>(event - last).count() / 2.0);
    last = std::max(last, event);
    ASSERT_GE(tokens, 1.0) << "the host would drop line " << i + 1;
    tokens -= 1;
  }
}

}  // namespace
}  // namespace pelk
