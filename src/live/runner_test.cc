// The runner against a fake agent host and a clock of the test's own: turns, pulses, restarts,
// give-ups, limits and the context bound, a day of them in milliseconds. The store is real.
#include "live/runner.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "live/fake_host.h"
#include "live/project.h"
#include "live/psyche.h"
#include "live/runner_state.h"
#include "store/files.h"
#include "store/inbox.h"
#include "support/frames.h"
#include "testkit/read_file.h"
#include "testkit/scratch_dir.h"
#include "testkit/tree.h"

namespace pelk::live {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeClock;
using testing::FakeHost;
using testing::FakeScript;
using testing::FakeTurn;

// Exactly 500,000 hours after the epoch, 2027-01-15T08:00:00Z. The limit test below spells out
// 09:01:00Z, which is 61 minutes from here, so moving this start means changing that text too.
const WallTime kStart{std::chrono::milliseconds(1'800'000'000'000)};  // on the hour

FakeAnswer answer(std::string text = "", double cost = 0) {
  return FakeAnswer{.text = std::move(text), .cost_usd = cost};
}

// Fixture for a real runner on a real store. A test scripts the host's answers in `script`, queues
// messages with send or send_at, lets run_for drive the runner to its end, and then checks the
// recorded turns, the perch directories, the saved state and the log.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : scratch_("pelk_runner"), store_(StateRoot(scratch_.path() / "qev")) {
    fs::create_directories(project() / ".git");
    std::ofstream(scratch_.path() / "psyche.md") << "You are {{psyche_id}} for {{self_id}}, every {{period}} s.\n";
    // The Selves are alive: the test process owns their perches.
    for (const char* id : {"lead", "bob", "lead-psyche"}) store_.setup(id, ::getpid(), "");
    store_.stop(psyche_id("lead"));  // a Psyche perch that no runner holds yet, to take messages
    settings.self_id = "lead";
    // A day is longer than the tests that keep this value run, so periodic pulses appear just
    // where a test sets a shorter period.
    settings.period = std::chrono::seconds(86400);
    settings.template_path = scratch_.path() / "psyche.md";
    settings.host_program = "fake-host";
    settings.working_dir = project();
    // Zero means no limit. The order is dollars an hour, dollars a day, turns an hour, as the log
    // line in NewLimitsTakeEffectAtOnceWhileALimitHolds spells out.
    settings.limits = Limits{0, 0, 0};
    // Zero also turns the context bound off: in the context test, 30 messages with this value stay
    // in one session.
    settings.context_bound_tokens = 0;
    settings.clock = &clock;
    settings.interrupt_fd = clock.interrupt_fd();
    settings.limits_changed = [this] { return clock.limits_changed(); };
    // The command is ignored and a fake comes back. Each fake shares the fixture's clock and
    // script, so script.turns and script.starts add up over restarts, and over a second run_for in
    // the same test.
    settings.make_host = [this](const HostCommand&) { return std::make_unique<FakeHost>(clock, script); };
  }

  fs::path project() const { return scratch_.path() / "work/proj"; }
  const Store& store() const { return store_; }
  PerchPaths paths(const std::string& id) const { return store_.find(id)->paths; }

  // Runs a runner until its own end, or until `horizon` from now, when it is interrupted.
  RunnerOutcome run_for(std::chrono::milliseconds horizon) {
    // The horizon counts from the clock's present time, not from kStart. A second run_for goes on
    // where the first stopped: after run_for(100s), run_for(10min) ends at 700 s.
    clock.interrupt_at(clock.wall() + horizon);
    return run_psyche(store_, settings);
  }

  void send(const std::string& to, const std::string& from, const std::string& body) const {
    deliver(*store_.find(to), from, body);
  }
  // `at` counts from kStart, unlike the horizon of run_for. The strings are captured by value
  // because the callback runs during a later run_for, long after this call has returned.
  void send_at(std::chrono::milliseconds at, const std::string& to, const std::string& from, std::string body) {
    clock.at(kStart + at, [=, this] { send(to, from, body); });
  }

  // The bodies of the messages a perch holds in `dir`, in arrival order.
  std::vector<std::string> bodies(const std::string& id, const std::string& dir = "inbox") const {
    std::vector<std::string> all;
    const fs::path at = paths(id).dir / dir;
    for (const std::string& name : testkit::entry_names(at)) all.push_back(read_message(at / name).body);
    return all;
  }
  // Counts messages in one directory of the Psyche's perch. A message moves from inbox to claimed
  // when it is handed out and to read when its turn is done.
  std::size_t count(const std::string& dir) const { return bodies("lead-psyche", dir).size(); }

  // What the host was handed, as the model reads it, without the passive blocks in front.
  std::vector<std::string> turns() const {
    std::vector<std::string> all;
    for (const FakeTurn& turn : script.turns) all.push_back(pelk::testing::as_read(without_block(turn.text)));
    return all;
  }
  static std::string without_block(const std::string& text) {
    const std::string close = "[/PASSIVE_CONTEXT]\n";
    // Cuts after the first closing marker; a turn without a block comes back whole. Tests about
    // the blocks themselves read script.turns instead of turns().
    const std::size_t at = text.find(close);
    return at == std::string::npos ? text : text.substr(at + close.size());
  }
  // The turns whose text as read holds `piece`, and when they came.
  std::vector<FakeTurn> turns_with(const std::string& piece) const {
    std::vector<FakeTurn> found;
    // A copy, since its text is replaced by the text as read while the script's own record must
    // stay as it was. Passive blocks stay in, so a caller comparing whole texts has to expect
    // them.
    for (FakeTurn turn : script.turns) {
      turn.text = pelk::testing::as_read(turn.text);
      if (turn.text.find(piece) != std::string::npos) found.push_back(turn);
    }
    return found;
  }

  std::string log() const {
    const fs::path file = live_files(paths("lead-psyche")).log();
    // A log that does not exist yet reads as empty, so logged() gives 0 and the failure messages
    // that print log() still work.
    return path_exists(file) ? testkit::read_file(file) : "";
  }
  std::size_t logged(const std::string& piece) const {
    const std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  // Parses the state from disk, which is what the next runner has to go on, not what a runner held
  // in memory.
  RunnerState state() const { return parse_state(testkit::read_file(live_files(paths("lead-psyche")).state())); }

  // Must stay declared before store_: members are built in declaration order, and the store's root
  // is made from this directory's path. It is also destroyed after the store.
  testkit::ScratchDir scratch_;
  Store store_;

 protected:
  FakeClock clock{kStart};
  FakeScript script;
  RunnerSettings settings;
};

// Three waiting messages make four turns, as the session opens with a [LIVE_START] turn that is no
// message. That is why the host sees 4 turns while the state counts 3 and read/ holds 3.
TEST_F(RunnerTest, EachMessageIsOneTurnAfterTheSessionsOwnFirstOneAndIsDoneOnlyAfterIt) {
  send("lead-psyche", "bob", "a question\n");
  send("lead-psyche", "lead", "please nudge");
  send("lead-psyche", "bob", std::string("bytes \xff end"));
  script.answer = [this](const std::string& text, int) {
    FakeAnswer a;
    if (text.find("a question") != std::string::npos) a.text = "[REPLY]\nthe answer\n[/REPLY]";
    if (text.find("please nudge") != std::string::npos) a.text = "[NOTIFY]\ntime to commit\n[/NOTIFY]";
    // Leaves out the [LIVE_START] turn, during which no message is claimed and the count below
    // would not hold.
    if (!pelk::testing::as_read(text).starts_with("lead-psyche by live:")) {
      a.meanwhile = [this] {
        EXPECT_EQ(count("claimed"), 1u) << "handed to the Psyche";
        // script.turns already holds the running turn and the [LIVE_START] one, hence the 2.
        // During the third message there are 4 turns recorded and 2 messages in read/.
        EXPECT_EQ(count("read"), script.turns.size() - 2) << "but not done while its turn runs";
      };
    }
    return a;
  };
  EXPECT_EQ(run_for(1min).end, RunnerEnd::Interrupted);
  const std::vector<std::string> all = turns();
  ASSERT_EQ(all.size(), 4u) << log();
  EXPECT_EQ(all[0], "lead-psyche by live:\n[LIVE_START] session 1 of lead-psyche for lead (runner " +
                        std::to_string(::getpid()) + ")\n");
  EXPECT_EQ(all[1], "bob by live:\na question\n");
  EXPECT_EQ(all[2], "lead by live:\nplease nudge\n");
  // The lone byte 0xff is not valid UTF-8, so the model reads U+FFFD in its place, the three bytes
  // ef bf bd.
  EXPECT_EQ(all[3], "bob by live:\nbytes \xef\xbf\xbd end\n");
  EXPECT_EQ(bodies("bob"), std::vector<std::string>{"the answer\n"});
  EXPECT_EQ(bodies("lead"), std::vector<std::string>{"time to commit\n"});
  EXPECT_EQ(count("read"), 3u);
  EXPECT_EQ(count("claimed"), 0u);
  EXPECT_EQ(state().turns, 3u);
  EXPECT_EQ(state().ended, "interrupted");
  EXPECT_FALSE(store().is_ready(*store().find("lead-psyche"))) << "an interrupted runner stops its perch";
}

// The expected turns are start, message, start, message. The message that was in hand when the
// host ended goes back to the inbox and follows the new session's own first turn.
TEST_F(RunnerTest, AHostThatEndsMidTurnIsStartedAgainAfterABackOffAndGetsTheMessageAgain) {
  send("lead-psyche", "bob", "crash me");
  int crashes = 0;
  script.answer = [&](const std::string& text, int) {
    // The text is tested first, so the counter moves only on turns that hold the message: the
    // first of them ends the host, the second gets an answer.
    if (text.find("crash me") != std::string::npos && crashes++ == 0) return FakeAnswer{.end = FakeAnswer::End::Ends};
    // The [LIVE_START] turns get this same [REPLY] block. The single body in bob's inbox below
    // shows that none of those reaches him.
    return answer("[REPLY]\nsurvived\n[/REPLY]");
  };
  run_for(1min);
  const std::vector<std::string> all = turns();
  ASSERT_EQ(all.size(), 4u) << log();
  EXPECT_EQ(all[1], "bob by live:\ncrash me\n");
  EXPECT_TRUE(all[2].starts_with("lead-psyche by live:\n[LIVE_START] session 2 of lead-psyche for lead (runner " +
                                 std::to_string(::getpid()) + "), after the last session ended: "))
      << "a new session begins with its own first turn: " << all[2];
  EXPECT_EQ(all[3], "bob by live:\ncrash me\n") << "handed out again";
  EXPECT_EQ(script.turns[2].at - script.turns[1].at, 1s) << "the first back-off";
  EXPECT_EQ(bodies("bob"), std::vector<std::string>{"survived\n"}) << "delivered once";
  EXPECT_EQ(logged("goes back into the inbox, to be handed out again"), 1u);
  EXPECT_EQ(logged("restart 1 of at most 3"), 1u);
}

// The message ends each session it is handed to. The waits of 1, 2 and 4 s put all four ends
// within about 7 s, far inside the ten-minute window, so the fourth end is the one that gives up.
TEST_F(RunnerTest, AHostThatKeepsEndingIsStartedThreeTimesWithinTenMinutesThenGivenUp) {
  send("lead-psyche", "bob", "doomed");
  script.answer = [](const std::string& text, int) {
    return text.find("doomed") != std::string::npos ? FakeAnswer{.end = FakeAnswer::End::Ends} : FakeAnswer{};
  };
  const RunnerOutcome outcome = run_for(1h);
  EXPECT_EQ(outcome.end, RunnerEnd::GaveUp);
  EXPECT_NE(outcome.why.find("ended 4 times within 10 minutes"), std::string::npos) << outcome.why;
  EXPECT_EQ(script.starts, 4) << "the first session and three restarts";
  const std::vector<FakeTurn> starts = turns_with("[LIVE_START]");
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1].at - starts[0].at, 1s);
  EXPECT_EQ(starts[2].at - starts[1].at, 2s);
  EXPECT_EQ(starts[3].at - starts[2].at, 4s);
  const std::vector<std::string> told = bodies("lead");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("pelk live: your Psyche lead-psyche ended: its agent host ended 4 times")) << told[0];
  EXPECT_TRUE(told[0].ends_with(". Start it again with: pelk live start lead\n"));
  EXPECT_EQ(std::count(told[0].begin(), told[0].end(), '\n'), 1) << "one line";
  EXPECT_FALSE(store().is_ready(*store().find("lead-psyche")));
  EXPECT_EQ(bodies("lead-psyche"), std::vector<std::string>{"doomed"}) << "the message is back in the inbox";
}

// Ticks come at 11, 22, 33, 44 and 55 minutes, so no two ends fall within one ten-minute window.
// Five ends make six starts, where four close together would have stopped the runner.
TEST_F(RunnerTest, EndsFurtherApartThanTheWindowAreNeverGivenUp) {
  std::set<std::string> crashed;
  script.answer = [&](const std::string& text, int) {
    // insert() reports true just the first time a text is seen, so each tick ends the host once
    // and goes through when it is handed out again.
    if (text.find("tick") != std::string::npos && crashed.insert(text).second) {
      return FakeAnswer{.end = FakeAnswer::End::Ends};
    }
    return FakeAnswer{};
  };
  for (int i = 1; i <= 5; ++i) send_at(i * 11min, "lead-psyche", "bob", "tick " + std::to_string(i));
  EXPECT_EQ(run_for(1h).end, RunnerEnd::Interrupted) << log();
  EXPECT_EQ(script.starts, 6);
  EXPECT_EQ(count("read"), 5u);
}

TEST_F(RunnerTest, AHostThatGivesNoResultWithinTheTurnLimitIsKilledAndTheMessageHandedOutAgain) {
  settings.supervision.turn_limit = 60s;
  send("lead-psyche", "bob", "hang");
  int hangs = 0;
  script.answer = [&](const std::string& text, int) {
    if (text.find("hang") != std::string::npos && hangs++ == 0) return FakeAnswer{.end = FakeAnswer::End::Hangs};
    return answer("[REPLY]\nlate but here\n[/REPLY]");
  };
  run_for(5min);
  const std::vector<FakeTurn> handed = turns_with("bob by live:\nhang\n");
  ASSERT_EQ(handed.size(), 2u) << log();
  // 60 s until the hanging turn is cut off, plus the 1 s first back-off.
  EXPECT_EQ(handed[1].at - handed[0].at, 61s) << "the turn limit, then the back-off";
  EXPECT_NE(log().find("the agent host gave no result within 60 s"), std::string::npos) << log();
  EXPECT_EQ(bodies("bob"), std::vector<std::string>{"late but here\n"});
}

// A model error is no host end: the session lives on and there is no back-off. The failed message
// keeps its place at the head of the queue and holds up the later one, sent at 10 s, until the
// pulse at 300 s.
TEST_F(RunnerTest, AModelServiceErrorDeliversNothingAndTheMessageWaitsForTheNextPulse) {
  settings.period = 300s;
  send("lead-psyche", "bob", "flaky");
  int errors = 0;
  script.answer = [&](const std::string& text, int) {
    if (text.find("flaky") != std::string::npos && errors++ == 0) {
      // The error text carries a well-formed [REPLY] on purpose, to show that an answer marked as
      // an error is not searched for blocks to deliver.
      return FakeAnswer{.text = "API Error: 529 overloaded\n[REPLY]\nnot this\n[/REPLY]", .error = true};
    }
    return answer(text.find("flaky") != std::string::npos ? "[REPLY]\nfine now\n[/REPLY]" : "");
  };
  send_at(10s, "lead-psyche", "bob", "meanwhile");
  // Past the pulse at 300 s but short of the one at 600 s, so a single pulse is expected, after
  // both waiting messages.
  run_for(400s);
  std::vector<std::string> all = turns();
  ASSERT_EQ(all.size(), 5u) << log();
  EXPECT_EQ(all[1], "bob by live:\nflaky\n");
  EXPECT_EQ(all[2], "bob by live:\nflaky\n") << "retried first, in its place";
  EXPECT_EQ(script.turns[2].at, 300s) << "at the pulse, and nothing in between";
  EXPECT_EQ(all[3], "bob by live:\nmeanwhile\n");
  EXPECT_EQ(all[4], "lead-psyche by live:\n[PULSE] seq=1\n");
  EXPECT_EQ(bodies("bob"), std::vector<std::string>{"fine now\n"});
  EXPECT_EQ(logged("nothing delivered; the message waits for the next pulse"), 1u);
}

// A periodic pulse is worth a turn only when something reached the Psyche since the last one.
TEST_F(RunnerTest, APeriodicPulseComesOnlyAfterSomethingNew) {
  settings.period = 60s;
  send_at(30s, "lead-psyche", "bob", "news");
  send_at(200s, "lead-psyche", "lead", "more news");
  run_for(10min);
  const std::vector<FakeTurn> pulses = turns_with("[PULSE]");
  ASSERT_EQ(pulses.size(), 2u) << log();
  EXPECT_EQ(pulses[0].text, "lead-psyche by live:\n[PULSE] seq=1\n");
  EXPECT_EQ(pulses[0].at, 60s);
  EXPECT_EQ(pulses[1].text, "lead-psyche by live:\n[PULSE] seq=2\n");
  EXPECT_EQ(pulses[1].at, 240s);
  // Ten periods end in 600 s, the last on the horizon itself. Pulses go out at 60 s and 240 s, the
  // first period ends after each message, which leaves 8 without one.
  EXPECT_EQ(logged("no [PULSE] this period: nothing reached the Psyche since the last one"), 8u) << log();
  EXPECT_TRUE(bodies("lead").empty()) << "a pulse is silent unless the Psyche marks something";
}

// A timer is armed when its message is handed out, not when it arrives: both messages wait from
// the start, yet the first turn's block lists just the first timer.
TEST_F(RunnerTest, AScheduledPulseIsOutstandingInEveryTurnUntilItFiresThenAnEmptyBlockOnce) {
  send("lead-psyche", "lead", "[SCHEDULE_PULSE] in=2 note=check the build");
  send("lead-psyche", "lead", "[SCHEDULE_PULSE] in=600 note=much later");
  send_at(700s, "lead-psyche", "bob", "after");
  send_at(710s, "lead-psyche", "bob", "after that");
  run_for(15min);
  std::vector<std::string> texts;
  // Keeps the passive blocks, which turns() would strip, as they are what is tested here.
  for (const FakeTurn& turn : script.turns) texts.push_back(pelk::testing::as_read(turn.text));
  ASSERT_EQ(texts.size(), 7u) << log();
  // Only the opening line and the first timer's line, the part that the next two expected texts
  // share.
  const std::string both = "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n- due_in=2s note=check the build\n";
  EXPECT_EQ(texts[1], both + "[/PASSIVE_CONTEXT]\nlead by live:\n[SCHEDULE_PULSE] in=2 note=check the build\n")
      << "the message that armed it is handed out with its timer in front";
  EXPECT_EQ(texts[2], both +
                          "- due_in=600s note=much later\n[/PASSIVE_CONTEXT]\nlead by live:\n"
                          "[SCHEDULE_PULSE] in=600 note=much later\n")
      << "soonest first";
  // The fired timer has left the list, and the other shows what remains of its 600 s after 2 s:
  // 598.
  EXPECT_EQ(texts[3],
            "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n- due_in=598s note=much later\n"
            "[/PASSIVE_CONTEXT]\nlead-psyche by live:\n[PULSE] scheduled note=check the build\n");
  EXPECT_EQ(script.turns[3].at, 2s);
  EXPECT_EQ(texts[4],
            "[PASSIVE_CONTEXT kind=OUTSTANDING_PULSES]\n[/PASSIVE_CONTEXT]\nlead-psyche by live:\n"
            "[PULSE] scheduled note=much later\n")
      << "the last fired: an empty block";
  EXPECT_EQ(script.turns[4].at, 600s);
  // No block at all any more. The empty one told the model that its list had run out, and is not
  // repeated.
  EXPECT_EQ(texts[5], "bob by live:\nafter\n") << "once";
  EXPECT_EQ(texts[6], "bob by live:\nafter that\n");
}

TEST_F(RunnerTest, AScheduleWithoutAUsableTimeArmsNothingButReachesThePsyche) {
  // Each body is paired with a piece of the log line it must cause. The huge value still fits 64
  // bits, so it is refused by the one-week maximum and not as an overflow.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[SCHEDULE_PULSE] in=-5 note=negative", "in=-5 is negative"},
      {"[SCHEDULE_PULSE] in=99999999999 note=huge", "is more than 604800 seconds"},
      {"[SCHEDULE_PULSE] in=soon note=words", "in=soon is not a whole number of seconds"},
      {"[SCHEDULE_PULSE] note=no time", "no in=<seconds>"}};
  for (const auto& [body, why] : cases) send("lead-psyche", "lead", body);
  send("lead-psyche", "bob", "[SCHEDULE_PULSE] in=1 note=from bob");  // not the Self's to arm
  run_for(1min);
  for (const auto& [body, why] : cases) {
    EXPECT_EQ(turns_with("lead by live:\n" + body).size(), 1u) << body;
    EXPECT_EQ(logged(why), 1u) << why << "\n" << log();
  }
  // Four, not five: bob's message causes no such line, since a schedule from anyone but the Self
  // is handed on as plain text.
  EXPECT_EQ(logged("the Psyche still gets the message"), cases.size());
  EXPECT_EQ(turns_with("from bob").size(), 1u);
  // Had bob's in=1 armed a timer, it would have fired well within the minute this test runs.
  EXPECT_TRUE(turns_with("[PULSE] scheduled").empty());
  EXPECT_TRUE(state().pulses.scheduled.empty());
}

// A runner killed in the middle of a turn leaves its message in claimed/ and its timers in its
// state; the next runner hands the message out again and keeps the timers' times.
TEST_F(RunnerTest, TheNextRunnerKeepsTheTimersAndHandsOutWhatTheLastLeftClaimed) {
  send("lead-psyche", "lead", "[SCHEDULE_PULSE] in=600 note=after the restart");
  // Long enough for the first runner to arm the timer, and short of its 600 s, so the timer has to
  // survive in the saved state.
  run_for(100s);
  send("lead-psyche", "bob", "left claimed");
  const Inbox inbox(paths("lead-psyche"));
  // Claims the message by hand to leave the perch as a runner killed mid-turn would. run_for lets
  // its runner end in order, so it cannot produce this by itself.
  ASSERT_TRUE(inbox.claim(inbox.pending().at(0).name));
  run_for(10min);
  EXPECT_EQ(turns_with("bob by live:\nleft claimed\n").size(), 1u) << log();
  EXPECT_EQ(logged("1 message that an earlier runner had handed out"), 1u);
  const std::vector<FakeTurn> fired = turns_with("[PULSE] scheduled note=after the restart");
  ASSERT_EQ(fired.size(), 1u) << log();
  // Measured from the arming at 0 s. Counting the delay afresh from the second runner's start at
  // 100 s would give 700 s.
  EXPECT_EQ(fired[0].at, 600s) << "its time kept";
  EXPECT_EQ(count("claimed"), 0u);
}

TEST_F(RunnerTest, AStopDuringABacklogEndsTheRunnerAfterTheTurnInHand) {
  for (int i = 0; i < 5; ++i) send("lead-psyche", "bob", "backlog " + std::to_string(i));
  script.answer = [this](const std::string& text, int) {
    FakeAnswer a;
    // The stop comes while the turn runs. That turn still finishes and its message goes to read/,
    // and the other four are left unclaimed.
    if (text.find("backlog 0") != std::string::npos) a.meanwhile = [this] { store_.stop(psyche_id("lead")); };
    return a;
  };
  EXPECT_EQ(run_for(1h).end, RunnerEnd::Stopped);
  EXPECT_EQ(count("read"), 1u);
  EXPECT_EQ(count("inbox"), 4u) << "the messages not handed out still wait";
}

// Two runners in a row. The first saves and signs off; the second shows what carries over, the
// spending, and what does not, the turn count.
TEST_F(RunnerTest, SignOffSavesRoutesTheProjectContextAndEndsAndTheNextRunnerStartsAfresh) {
  const std::string save =
      "<live-context>\nTask: done\n</live-context>\n<project-context>\nBuild: make\n</project-context>\n";
  script.answer = [&](const std::string& text, int) {
    FakeAnswer a{.cost_usd = 0.5};
    if (text.find("[INIT_SIGNOFF]") != std::string::npos) {
      // Plays the Psyche, which writes its save during the sign-off turn. The file must be there
      // before the turn ends, since the runner then takes the project section out of it.
      a.meanwhile = [&] {
        fs::create_directories(saved_context(store().root(), "lead").parent_path());
        std::ofstream(saved_context(store().root(), "lead")) << save;
      };
    }
    return a;
  };
  send_at(1s, "lead-psyche", "lead", signoff_request(true));
  const RunnerOutcome outcome = run_for(1h);
  EXPECT_EQ(outcome.end, RunnerEnd::SignedOff);
  EXPECT_EQ(read_file(project_context(store().root(), project_of(project()).key)), "Build: make\n");
  EXPECT_FALSE(store().is_ready(*store().find("lead-psyche")));
  EXPECT_EQ(state().ended, "signed off");
  EXPECT_EQ(state().turns, 1u);

  // The next Psyche of this Self starts afresh, but what was spent still counts.
  settings.limits.budget_hour_usd = 1.2;
  send("lead-psyche", "bob", "next");
  run_for(10min);
  EXPECT_EQ(state().turns, 0u);
  EXPECT_NE(log().find("is reached ($1.50 spent in the last hour)"), std::string::npos) << log();
}

TEST_F(RunnerTest, APsycheWhoseSelfIsGoneForTwoPeriodsSignsItselfOff) {
  settings.period = 10s;
  store_.stop("lead");
  EXPECT_EQ(run_for(1h).end, RunnerEnd::SignedOff);
  // The request reads as if the Self had sent it, though the runner queued it itself.
  const std::vector<FakeTurn> signoff = turns_with("lead by live:\n[INIT_SIGNOFF] keep_context=true\n");
  ASSERT_EQ(signoff.size(), 1u) << log();
  // Two periods of 10 s must pass first; the upper bound allows the runner 5 s more to act.
  EXPECT_GE(signoff[0].at, 20s);
  EXPECT_LE(signoff[0].at, 25s);
  EXPECT_EQ(logged("the Self is gone: queued [INIT_SIGNOFF]"), 1u);
}

// ---- limits ----

// Ten messages wait; the hour's limit is reached after a few: nothing is lost, the Self hears
// once, and the rest go out when the window allows, in their order.
TEST_F(RunnerTest, ALimitReachedMidBacklogLosesNothingTellsTheSelfOnceAndGoesOnInTheNextWindow) {
  settings.limits.budget_hour_usd = 0.25;
  for (int i = 0; i < 10; ++i) send("lead-psyche", "bob", "m" + std::to_string(i));
  // The [LIVE_START] turn costs $0.05 as well, so $0.25 pays for that turn and m0 to m3.
  script.answer = [](const std::string&, int) { return answer("", 0.05); };
  std::size_t told_in_first_hold = 0, held_back = 0;
  // One minute before the hold lifts at 61 minutes, so these counts show the first hold while it
  // still lasts: one notice, and 10 - 4 = 6 messages waiting.
  clock.at(kStart + 60min, [&] {
    told_in_first_hold = bodies("lead").size();
    held_back = count("inbox");
  });
  run_for(2h + 5min);
  // The first turn of the session, then four messages: $0.25, the limit.
  std::vector<std::string> handed;
  std::vector<std::chrono::milliseconds> at;
  for (const FakeTurn& turn : script.turns) {
    if (const std::string read = pelk::testing::as_read(turn.text); read.starts_with("bob by live:\n")) {
      // 13 is the length of the "bob by live:\n" prefix just matched.
      handed.push_back(read.substr(13));
      at.push_back(turn.at);
    }
  }
  ASSERT_EQ(handed.size(), 10u) << log();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(handed[i], "m" + std::to_string(i) + "\n") << "in their order";
  EXPECT_EQ(at[3], 0ms);
  EXPECT_EQ(at[4], 61min) << "once the first minute left the hour";
  // The second window has no session start to pay for, so it takes five messages, m4 to m8, and m9
  // waits a further 61 minutes.
  EXPECT_EQ(at[8], 61min);
  EXPECT_EQ(at[9], 122min);
  EXPECT_EQ(held_back, 6u) << "nothing lost meanwhile";
  ASSERT_EQ(told_in_first_hold, 1u) << "told once";
  const std::string told = bodies("lead")[0];
  EXPECT_EQ(told,
            "pelk live: your Psyche lead-psyche is paused: its spending limit of $0.25 an hour is reached ($0.25 "
            "spent in the last hour); messages to it wait, and it goes on by itself at 2027-01-15T09:01:00Z, or "
            "raise the limit with: pelk live budget lead --budget-hour <usd>\n");
  EXPECT_EQ(bodies("lead").size(), 2u) << "once for each time a limit held";
  EXPECT_EQ(count("read"), 10u);
}

// Pulses count like any turn; turns of the last hour are limited too.
TEST_F(RunnerTest, TurnsAnHourCountPulsesAndTheSessionsFirstTurn) {
  settings.limits.turns_hour = 3;
  settings.period = 20min;
  send("lead-psyche", "bob", "one");
  send("lead-psyche", "bob", "two");
  send("lead-psyche", "bob", "three");
  run_for(2h + 30min);
  std::vector<std::pair<std::string, std::chrono::milliseconds>> seen;
  for (const FakeTurn& turn : script.turns)
    seen.emplace_back(pelk::testing::as_read(without_block(turn.text)), turn.at);
  using Seen = std::vector<std::pair<std::string, std::chrono::milliseconds>>;
  // The start turn's text holds the process id, so it is taken from the run itself and the entry
  // pins down its time.
  EXPECT_EQ(seen, (Seen{{turns()[0], 0ms},
                        {"bob by live:\none\n", 0ms},
                        {"bob by live:\ntwo\n", 0ms},
                        {"bob by live:\nthree\n", 61min},
                        {"lead-psyche by live:\n[PULSE] seq=1\n", 61min},
                        {"lead-psyche by live:\n[PULSE] seq=2\n", 80min}}))
      << "the pulse of 20 min waited, and the next is the third turn of that hour; the one at 140 min finds "
         "nothing new\n"
      << log();
  // One notice, although the turns at 61, 61 and 80 minutes fill the limit again: nothing is
  // waiting by then.
  EXPECT_EQ(bodies("lead").size(), 1u);
  EXPECT_NE(bodies("lead")[0].find("its limit of 3 turns an hour is reached (3 turns in the last hour)"),
            std::string::npos)
      << bodies("lead")[0];
  EXPECT_NE(bodies("lead")[0].find("pelk live budget lead --turns-hour <turns>"), std::string::npos);
}

// The session's start uses up the single turn allowed, so bob's message is held. The Self's
// sign-off, sent later, passes both the limit and that message.
TEST_F(RunnerTest, TheSelfsSignOffGoesThroughAHold) {
  settings.limits.turns_hour = 1;
  send("lead-psyche", "bob", "waits");
  send_at(1s, "lead-psyche", "lead", signoff_request(true));
  EXPECT_EQ(run_for(1h).end, RunnerEnd::SignedOff);
  EXPECT_EQ(turns_with("[INIT_SIGNOFF]").size(), 1u);
  EXPECT_EQ(bodies("lead-psyche"), std::vector<std::string>{"waits"}) << "for the next Psyche";
}

// `pelk live budget`: new limits in live/limits.json, and the interrupt that says so.
TEST_F(RunnerTest, NewLimitsTakeEffectAtOnceWhileALimitHolds) {
  settings.limits.turns_hour = 1;
  send("lead-psyche", "bob", "waits");
  clock.at(kStart + 5min, [this] {
    // The file comes before the interrupt, as the runner reads it on waking. The temporary stream
    // closes at the end of this statement, so the limits are on disk by then.
    std::ofstream(live_files(paths("lead-psyche")).limits()) << dump_limits({2.0, 0, 10});
    // The flag makes limits_changed() tell the runner to take up new limits; a plain interrupt,
    // like the one run_for sets, ends it.
    clock.interrupt(/*limits=*/true);
  });
  EXPECT_EQ(run_for(10min).end, RunnerEnd::Interrupted);
  const std::vector<FakeTurn> handed = turns_with("bob by live:\nwaits\n");
  ASSERT_EQ(handed.size(), 1u) << log();
  // Without the new limits the message would have waited until the start turn left the hour.
  EXPECT_EQ(handed[0].at, 5min);
  EXPECT_EQ(state().limits, (Limits{2.0, 0, 10}));
  EXPECT_EQ(logged("pelk live budget set the limits: $2.00 an hour, no limit a day, 10 turns an hour"), 1u) << log();
}

// ---- the context bound ----

// The stand-in for a growing session: 20,000 tokens and 2,000 more for each turn of the session.
TEST_F(RunnerTest, ASessionWhoseContextPassedTheBoundSavesAtAPulseAndANewOneStartsFromTheSave) {
  // `sessions` is the number expected. With a bound of 23000 a start (22,000) fits but any message
  // (24,000) passes it, so six messages make seven sessions, the last holding only its start.
  struct Case {
    std::uint64_t bound;
    int messages;
    int sessions;
  } cases[] = {{30000, 8, 2}, {0, 30, 1}, {23000, 6, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    // Assigned in place, so the make_host callback still refers to the same object. Starts and
    // turns count from zero again, while the store and the clock carry over from case to case.
    script = FakeScript{};
    settings.context_bound_tokens = c.bound;
    const fs::path save = saved_context(store().root(), "lead");
    std::vector<std::string> read_at_start;
    script.answer = [&](const std::string& text, int turn) {
      FakeAnswer a{.cost_usd = 0.01, .context_tokens = 20000u + 2000u * static_cast<std::uint64_t>(turn)};
      if (text.find("[LIVE_START]") != std::string::npos) {
        a.meanwhile = [&] { read_at_start.push_back(read_file(save).value_or("")); };
      } else if (text.find("[PULSE]") != std::string::npos) {
        // `n` is the index of this pulse in script.turns, fixed now by value. With the bound at
        // 30000 the pulse has index 6 and saves "saved at turn 6".
        a.meanwhile = [&, n = script.turns.size() - 1] {
          fs::create_directories(save.parent_path());
          std::ofstream(save) << "saved at turn " << n << "\n";
        };
      }
      return a;
    };
    const auto read_starting = [this](const std::string& piece) {
      const std::vector<std::string> read = bodies("lead-psyche", "read");
      return static_cast<int>(
          std::count_if(read.begin(), read.end(), [&](const std::string& b) { return b.starts_with(piece); }));
    };
    // read/ still holds the messages of earlier cases, so the checks compare differences with
    // these counts.
    const int messages_before = read_starting("m"), pulses_before = read_starting("[PULSE]");
    for (int i = 0; i < c.messages; ++i) send("lead-psyche", "bob", "m" + std::to_string(i));
    EXPECT_EQ(run_for(1min).end, RunnerEnd::Interrupted);
    EXPECT_EQ(script.starts, c.sessions) << log();
    EXPECT_EQ(read_starting("m") - messages_before, c.messages) << "nothing lost on the way";
    EXPECT_EQ(read_starting("[PULSE]") - pulses_before, c.sessions - 1)
        << "the pulse before each new session is a message of the Psyche's own, done like any other";
    ASSERT_EQ(read_at_start.size(), static_cast<std::size_t>(c.sessions));
    const std::vector<FakeTurn> starts = turns_with("[LIVE_START]");
    // Starts at 1, as the first session has no pulse before it. The expected index is that of the
    // session's start turn less one: start 7, pulse 6.
    for (int s = 1; s < c.sessions; ++s) {
      EXPECT_EQ(read_at_start[s], "saved at turn " +
                                      std::to_string(std::find_if(script.turns.begin(), script.turns.end(),
                                                                  [&](const FakeTurn& t) {
                                                                    return pelk::testing::as_read(t.text) ==
                                                                           starts[s].text;
                                                                  }) -
                                                     script.turns.begin() - 1) +
                                      "\n")
          << "the first turn of the new session reads what the pulse before it saved";
      EXPECT_NE(starts[s].text.find(", after the context of session " + std::to_string(s) + " grew past " +
                                    std::to_string(c.bound) + " tokens"),
                std::string::npos)
          << starts[s].text;
      EXPECT_EQ(starts[s].at, starts[0].at) << "no back-off: the session ended on purpose";
    }
    if (c.bound == 30000) {
      // LIVE_START 22,000, then 24,000 ... 32,000 at the fifth message: past the bound.
      std::vector<std::string> first;
      for (const FakeTurn& t : script.turns)
        if (t.session == 1) first.push_back(pelk::testing::as_read(without_block(t.text)));
      // The start, m0 to m4 and the pulse. m3 lands on exactly 30,000 without ending the session:
      // the bound has to be passed, not just reached.
      ASSERT_EQ(first.size(), 7u);
      EXPECT_EQ(first[5], "bob by live:\nm4\n");
      EXPECT_EQ(first[6], "lead-psyche by live:\n[PULSE] seq=1\n");
      EXPECT_EQ(state().session, 2);
      // The second session starts at 22,000, and m5, m6 and m7 take it to 24,000, 26,000 and
      // 28,000.
      EXPECT_EQ(state().context_tokens, 28000u) << "the third turn of session 2";
    }
    // Removed so that no case can pass on a save left by the one before it.
    fs::remove(save);
  }
}

// The pulse at which a session past the bound saves is a message like any other: a host that
// ends during it hands it to the next session, which starts after the back-off.
TEST_F(RunnerTest, APulseBeforeANewSessionThatTheHostEndsDuringIsHandedOutAgain) {
  settings.context_bound_tokens = 30000;
  send("lead-psyche", "bob", "grow");
  int crashes = 0;
  script.answer = [&](const std::string& text, int) {
    if (text.find("[PULSE]") != std::string::npos && crashes++ == 0) return FakeAnswer{.end = FakeAnswer::End::Ends};
    // The 40,000 tokens after "grow" call for the pulse. Later turns report 10,000, so the
    // repeated pulse is under the bound and brings on no third session.
    return FakeAnswer{.context_tokens = text.find("grow") != std::string::npos ? 40000u : 10000u};
  };
  run_for(1min);
  const std::vector<std::string> all = turns();
  ASSERT_EQ(all.size(), 5u) << log();
  EXPECT_EQ(all[1], "bob by live:\ngrow\n");
  EXPECT_EQ(all[2], "lead-psyche by live:\n[PULSE] seq=1\n");
  EXPECT_NE(all[3].find("[LIVE_START] session 2 of lead-psyche"), std::string::npos) << all[3];
  EXPECT_NE(all[3].find(", after the last session ended: "), std::string::npos) << all[3];
  // Still seq=1: this is the same message handed out again, not a new pulse.
  EXPECT_EQ(all[4], "lead-psyche by live:\n[PULSE] seq=1\n") << "handed out again";
  EXPECT_EQ(script.turns[3].at - script.turns[2].at, 1s) << "the first back-off";
  EXPECT_EQ(script.starts, 2) << "the pulse in the new session, below the bound, ends nothing";
  EXPECT_EQ(count("inbox"), 0u);
  EXPECT_EQ(bodies("lead-psyche", "read"), (std::vector<std::string>{"grow", "[PULSE] seq=1\n"}));
  // "grow" and the pulse. A message handed out twice counts once, when its turn is done.
  EXPECT_EQ(state().turns, 2u);
}

}  // namespace
}  // namespace pelk::live
