// The commands of live mode (start, status, budget, directive) and the Self's session end, with
// the stand-in host: what a person and the Self's hooks see.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "live_process/live_testing.h"
#include "support/small_file_system.h"

namespace pelk::live_testing {
namespace {

// Whether the process `pid` still runs (a zombie does not).
bool runs(pid_t pid) {
  // A process that has ended and been reaped has no /proc entry, so the open fails, getline reads
  // nothing and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that ends it. In "412 (a) b) S 1" that is index 9, and the state letter S is two
  // further on, at 11.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// googletest builds a new fixture for each test, so every test has a home, host script and host
// log of its own, with a perch for "lead" already set up. A failed ASSERT in SetUp keeps the test
// body from running.
class LiveCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(home.run({"setup", "lead"}).status.code(), 0); }

  // No Psyche perch of any Self is alive.
  void expect_no_live_psyche() const {
    const std::string listed = home.run({"list", "--all"}).stderr_bytes;
    EXPECT_EQ(listed.find("ACTIVE:lead-psyche"), std::string::npos) << listed;
  }

  LiveHome home;
};

TEST_F(LiveCommands, StartRunsTheRunnerDetachedAndOnlyOnce) {
  // A pipe the caller leaves open to what it starts, as a shell may: the runner must not hold it,
  // or whoever reads it (the agent host's Bash tool) would wait for it to end.
  int pipe_fds[2];
  // Plain pipe() leaves both ends without close-on-exec, so a started program can inherit them.
  // With that flag set, the check below would pass whatever the runner did.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  process::Fd read_end(pipe_fds[0]);
  process::Fd write_end(pipe_fds[1]);
  process::Output started = home.run({"live", "start", "lead", "--period", "3600"});
  // A read sees end of file only once every copy of the write end is closed. The test drops its
  // own copy first, so that one still open can only belong to something the start left behind.
  write_end.reset();
  ASSERT_EQ(started.status.code(), 0) << started.stderr_bytes;
  pollfd ended{read_end.get(), POLLIN, 0};
  char byte;
  // poll also wakes for a hang-up, which needs no asking for in `events`. Its 2000 ms bound turns
  // a held descriptor into a failure; a bare read would block, and && skips the read when poll
  // timed out.
  EXPECT_TRUE(::poll(&ended, 1, 2000) == 1 && ::read(read_end.get(), &byte, 1) == 0)
      << "the runner holds a descriptor of its caller's";
  EXPECT_NE(started.stderr_bytes.find("\nLIVE:lead-psyche\n"), std::string::npos) << started.stderr_bytes;
  std::smatch found;
  // `found` keeps iterators into started.stderr_bytes, so that string must stay alive and
  // unchanged until the pid is taken from group 1. A missing match ends the test here, as
  // everything below needs the pid.
  ASSERT_TRUE(std::regex_search(started.stderr_bytes, found, std::regex(R"(runs \(runner pid (\d+), detached\))")))
      << started.stderr_bytes;
  const pid_t runner = std::stoi(found[1]);
  EXPECT_TRUE(runs(runner)) << "it outlives the start";
  // After setsid() a process leads a new session and a new group, both numbered by its own pid.
  // That is why each id is compared with the pid itself.
  EXPECT_EQ(::getsid(runner), runner) << "a session of its own";
  EXPECT_EQ(::getpgid(runner), runner) << "and a process group";
  EXPECT_NE(::getsid(runner), ::getsid(0));
  EXPECT_NE(home.run({"list"}).stderr_bytes.find("ACTIVE:lead-psyche"), std::string::npos);

  process::Output again = home.run({"live", "start", "lead"});
  EXPECT_EQ(again.status.code(), 0) << again.stderr_bytes;
  EXPECT_NE(again.stderr_bytes.find("LIVE:lead-psyche\n"), std::string::npos) << again.stderr_bytes;
  EXPECT_NE(again.stderr_bytes.find("a Psyche runs for lead already (runner pid " + std::to_string(runner) + ")"),
            std::string::npos)
      << again.stderr_bytes;
  EXPECT_EQ(home.starts().size(), 1u) << "one host, one runner";

  process::Output status = home.run({"live", "status", "lead"});
  EXPECT_EQ(status.status.code(), 0) << status.stderr_bytes;
  EXPECT_NE(status.stderr_bytes.find("lead-psyche: running (runner pid " + std::to_string(runner) + ")"),
            std::string::npos)
      << status.stderr_bytes;
  // The plain form writes to standard error only. Standard output is kept for --json, which
  // home.status parses below.
  EXPECT_TRUE(status.stdout_bytes.empty());
  const json j = home.status("lead");
  EXPECT_TRUE(j["running"].get<bool>());
  EXPECT_EQ(j["runner_pid"], runner);
  EXPECT_EQ(j["period_seconds"], 3600);
  EXPECT_TRUE(j["host_pid"].is_number()) << j;
  EXPECT_NE(j["host_command"].get<std::string>().find("--input-format stream-json"), std::string::npos);
  EXPECT_EQ(j["project"]["dir"], home.project().string());

  home.run({"stop", "lead-psyche"});
  // The runner is detached and no child of the test, so it cannot be waited for; /proc is polled
  // instead. A zombie counts as ended, since reaping it is up to another process.
  EXPECT_TRUE(eventually([&] { return !runs(runner); }, 10s));
  EXPECT_EQ(home.run({"live", "status", "lead"}).status.code(), 1);
}

TEST_F(LiveCommands, ADirectiveGetsThePsychesReplyOnTheConsole) {
  // The first answer has text outside its block, to show that only the block's content is printed.
  // The second takes 3000 ms, well past the 0.5 s timeout used for it below. The third has no
  // block at all.
  home.script({rule("[USER-DIRECTIVE] what", "noted\n[REPLY]\nDone: nothing to do.\n[/REPLY]"),
               with(rule("[USER-DIRECTIVE] slow", "[REPLY]\nlate\n[/REPLY]"), "delay_ms", 3000),
               rule("[USER-DIRECTIVE] mute", "an answer without its block")});
  process::Child runner = home.start_runner({"lead", "--period", "3600"});

  process::Output answered = home.run({"live", "directive", "lead"}, "what is new?\n");
  EXPECT_EQ(answered.status.code(), 0) << answered.stderr_bytes;
  EXPECT_EQ(answered.stdout_bytes, "Done: nothing to do.\n");
  EXPECT_EQ(home.turns_with("lead-psyche by live:\n[USER-DIRECTIVE] what is new?\n"), 1u);
  EXPECT_TRUE(home.messages("lead").empty()) << "a reply to the console goes to no perch";
  EXPECT_TRUE(home.messages("lead-psyche").empty()) << "nor back into the Psyche's inbox";

  // Exit status 3 means that the time ran out with no reply yet. The mute answer below did come
  // but held nothing to print, which is status 1.
  process::Output late = home.run({"live", "directive", "lead", "--timeout", "0.5"}, "slow thing");
  EXPECT_EQ(late.status.code(), 3) << late.stderr_bytes;
  EXPECT_NE(late.stderr_bytes.find("no reply within 0.5 s"), std::string::npos) << late.stderr_bytes;

  process::Output mute = home.run({"live", "directive", "lead"}, "mute please");
  EXPECT_EQ(mute.status.code(), 1) << mute.stderr_bytes;
  EXPECT_NE(mute.stderr_bytes.find("without a reply: the Psyche's answer held no [REPLY] block"), std::string::npos)
      << mute.stderr_bytes;

  // Taken once the mute directive has been answered, and compared after the runner has ended, when
  // no turn can be added any more. An equal count shows that neither the empty directive nor the
  // one sent to a stopped Psyche reached the host.
  const std::size_t turns = home.turns().size();
  process::Output empty = home.run({"live", "directive", "lead"}, " \n");
  EXPECT_EQ(empty.status.code(), 1);
  EXPECT_NE(empty.stderr_bytes.find("the directive is empty; nothing was sent"), std::string::npos);

  home.run({"stop", "lead-psyche"});
  // The runner must be gone before the next directive, which would otherwise be accepted and
  // answered as usual.
  ASSERT_TRUE(ends_within(runner, 10s));
  process::Output none = home.run({"live", "directive", "lead"}, "anyone?");
  EXPECT_EQ(none.status.code(), 1);
  EXPECT_NE(none.stderr_bytes.find("no Psyche runs for lead"), std::string::npos) << none.stderr_bytes;
  EXPECT_EQ(home.turns().size(), turns);
  // held_with looks in inbox and read. With no runner to claim it, a message sent by mistake would
  // still lie in the inbox.
  EXPECT_EQ(home.held_with("lead-psyche", "anyone?"), 0u) << "nothing was sent";
  // "lead" still has a Psyche perch with nobody running on it, while "nobody" has no such perch,
  // hence the different message.
  process::Output unknown = home.run({"live", "directive", "nobody"}, "hello");
  EXPECT_EQ(unknown.status.code(), 1);
  EXPECT_NE(unknown.stderr_bytes.find("NO_PERCH:nobody-psyche"), std::string::npos) << unknown.stderr_bytes;
}

TEST_F(LiveCommands, AStartThatCannotRunSaysWhyAndLeavesNoLivePerch) {
  // The id alone is accepted by setup. With "-psyche" added it has 58 + 7 = 65 characters, which
  // the start refuses.
  const std::string long_self(58, 's');
  ASSERT_EQ(home.run({"setup", long_self}).status.code(), 0);
  const fs::path bad = home.project() / "bad.md";
  // The temporary stream is closed at the end of the statement, so the template is complete on
  // disk before a case reads it.
  std::ofstream(bad) << "I am {{psyche_id}} for {{self_id}}.";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::optional<std::string> host;
    json script;
    std::vector<std::string> said;
    std::string settings = "";  // live.json
  } cases[] = {
      {"no agent host",
       {"lead"},
       "/nonexistent/claude",
       json::object(),
       {"cannot start the agent host '/nonexistent/claude'", "No such file or directory",
        "npm install -g @anthropic-ai/claude-code", "PELK_AGENT_HOST"}},
      {"a host that ends at once",
       {"lead"},
       std::nullopt,
       {{"start", {{"exit", 3}, {"stderr", "error: model not found\n"}}}},
       {"ended at once", "exit status: 3", "error: model not found"}},
      {"a template without {{period}}",
       {"lead", "--template", bad.string()},
       std::nullopt,
       json::object(),
       {"lacks {{period}}", "bad.md"}},
      {"a self id too long for a Psyche",
       {long_self},
       std::nullopt,
       json::object(),
       {"too long to have a Psyche perch"}},
      {"a Self without a perch", {"nobody"}, std::nullopt, json::object(), {"NO_PERCH:nobody"}},
      {"settings that are not live mode's",
       {"lead"},
       std::nullopt,
       json::object(),
       {"live.json: unknown member 'budget'"},
       R"({"budget": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(home.script_path()) << c.script.dump();
    if (c.settings.empty()) {
      // The cases share one home, so a live.json from an earlier row must not reach a later one.
      // Removing a file that does not exist is no error.
      fs::remove(home.root() / "live.json");
    } else {
      std::ofstream(home.root() / "live.json") << c.settings;
    }
    std::vector<std::string> line = {"live", "start"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    process::Command start = home.pelk(line);
    if (c.host) start.env("PELK_AGENT_HOST", *c.host);
    process::Output out = start.output();
    EXPECT_EQ(out.status.code(), 1) << out.stderr_bytes;
    for (const std::string& piece : c.said)
      EXPECT_NE(out.stderr_bytes.find(piece), std::string::npos) << out.stderr_bytes;
    EXPECT_EQ(out.stderr_bytes.find("LIVE:"), std::string::npos) << out.stderr_bytes;
    // Checked in every round, so that a Psyche left alive is blamed on its own case. It would also
    // make the next start for lead succeed with "runs already".
    expect_no_live_psyche();
  }
}

TEST_F(LiveCommands, AnUnwritableStateRootFailsTheStartWithItsReason) {
  testing::SmallFileSystem small(home.root(), "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a 1m tmpfs here (" << small.error() << ")";
  // The new file system covers the state root, and with it the perch that SetUp made, so lead is
  // set up again. This has to come before the remount, since setup writes.
  ASSERT_EQ(home.run({"setup", "lead"}).status.code(), 0);
  ASSERT_TRUE(small.remount(/*read_only=*/true)) << std::strerror(errno);
  process::Output out = home.run({"live", "start", "lead"});
  EXPECT_EQ(out.status.code(), 1) << out.stderr_bytes;
  EXPECT_NE(out.stderr_bytes.find("Read-only file system"), std::string::npos) << out.stderr_bytes;
  EXPECT_TRUE(home.starts().empty()) << "no host was started";
}

// A limit set at the start holds the Psyche: the message waits, the Self hears once, status and
// doctor say so; `live budget` raises it on the running Psyche, which goes on at once.
TEST_F(LiveCommands, ALimitHoldsThePsycheUntilLiveBudgetRaisesIt) {
  ASSERT_EQ(home.run({"setup", "bob"}).status.code(), 0);
  home.script({rule("waits", "[REPLY]\nhandled\n[/REPLY]")});
  // The [LIVE_START] turn already uses up the single turn allowed, so the message sent next is
  // held without any further traffic.
  process::Output started = home.run({"live", "start", "lead", "--period", "3600", "--turns-hour", "1"});
  ASSERT_EQ(started.status.code(), 0) << started.stderr_bytes;
  ASSERT_EQ(home.run({"send", "lead-psyche", "bob"}, "waits").status.code(), 0);
  // Waiting for the notice first gives the zero count of "waits" turns below its meaning: by then
  // the runner has met the limit, and is not merely slow.
  ASSERT_TRUE(eventually([&] { return home.messages("lead").size() == 1; })) << home.log("lead");
  EXPECT_NE(home.messages("lead")[0].body.find("your Psyche lead-psyche is paused: its limit of 1 turn an hour is "
                                               "reached (1 turn in the last hour)"),
            std::string::npos)
      << home.messages("lead")[0].body;
  EXPECT_EQ(home.turns_with("waits"), 0u);
  const json held = home.status("lead");
  EXPECT_EQ(held["held"]["limit"], "turns_hour") << held;
  EXPECT_EQ(held["limits"]["turns_hour"], 1);
  EXPECT_EQ(held["limits"]["budget_day_usd"], 4.0) << "the default";
  EXPECT_NE(home.run({"live", "status", "lead"}).stderr_bytes.find("  PAUSED: its limit of 1 turn an hour"),
            std::string::npos);
  process::Output doctor = home.run({"doctor"});
  EXPECT_EQ(doctor.status.code(), 1);
  EXPECT_NE(doctor.stderr_bytes.find("Psyches paused by a limit: 1\n  lead-psyche: "), std::string::npos)
      << doctor.stderr_bytes;
  // The timeout ends only the command's wait. The directive stays with the Psyche and is handed
  // out once the limit is raised, as the turn count further down shows.
  process::Output directive = home.run({"live", "directive", "lead", "--timeout", "0.5"}, "anything new?");
  EXPECT_EQ(directive.status.code(), 3) << directive.stderr_bytes;
  EXPECT_NE(directive.stderr_bytes.find("pelk: the Psyche is paused: its limit of 1 turn an hour is reached (1 turn in "
                                        "the last hour) until "),
            std::string::npos)
      << directive.stderr_bytes;
  EXPECT_NE(directive.stderr_bytes.find("; the directive waits (pelk live budget lead raises the limits)"),
            std::string::npos)
      << directive.stderr_bytes;

  // Only the limits named change: the hourly budget stays at $1.00, while the daily one goes from
  // $4.00 to $2.50 and the turns from 1 to 5.
  process::Output raised = home.run({"live", "budget", "lead", "--turns-hour", "5", "--budget-day", "2.5"});
  EXPECT_EQ(raised.status.code(), 0) << raised.stderr_bytes;
  EXPECT_NE(raised.stderr_bytes.find("BUDGET_SET:lead-psyche"), std::string::npos) << raised.stderr_bytes;
  EXPECT_NE(raised.stderr_bytes.find("lead-psyche: limits $1.00 an hour, $2.50 a day, 5 turns an hour"),
            std::string::npos)
      << raised.stderr_bytes;
  // Both conditions must hold in the same poll. The checks after it concern the directive's turn
  // and the turns spent, so bob's reply alone would be too early a sign.
  ASSERT_TRUE(eventually([&] { return home.held_with("bob", "handled") == 1 && home.status("lead")["turns"] == 2; }))
      << home.log("lead");
  EXPECT_EQ(home.turns_with("[USER-DIRECTIVE] anything new?"), 1u) << "the directive went on with the Psyche";
  // Without options the command only shows the limits and what was spent. The 3 of 5 turns are the
  // [LIVE_START] turn, bob's message and the directive.
  process::Output shown = home.run({"live", "budget", "lead"});
  EXPECT_EQ(shown.status.code(), 0);
  EXPECT_NE(shown.stderr_bytes.find("spent: $0.00 of $1.00 in the last hour, $0.00 of $2.50 in the last 24 hours, 3 "
                                    "of 5 turns in the last hour"),
            std::string::npos)
      << shown.stderr_bytes;
  EXPECT_EQ(shown.stderr_bytes.find("BUDGET_SET"), std::string::npos) << "nothing changed";
  EXPECT_TRUE(home.status("lead")["held"].is_null());
  EXPECT_EQ(home.messages("lead").size(), 1u) << "told once";

  home.run({"stop", "lead-psyche"});
  // This runner came from `live start`, so the test holds no Child to wait on and asks status
  // instead. Without the wait, the next budget command could still find it running.
  ASSERT_TRUE(eventually([&] { return !home.status("lead")["running"].get<bool>(); }));
  process::Output none = home.run({"live", "budget", "lead", "--turns-hour", "9"});
  EXPECT_EQ(none.status.code(), 1);
  EXPECT_NE(none.stderr_bytes.find("no Psyche runs for lead"), std::string::npos) << none.stderr_bytes;
}

TEST_F(LiveCommands, TheEndOfTheSelfsSessionSignsItsPsycheOff) {
  const std::string save =
      "<live-context>\nTask: parked\n</live-context>\n<project-context>\n(none)\n</project-context>\n";
  home.script({with(rule("[INIT_SIGNOFF] keep_context=true", ""), "write",
                    {{"path", "agents/lead/live_context.md"}, {"content", save}})});
  // Setup is repeated to tie lead's perch to session s1; cleanup-session finds the perch by the
  // session_id in the JSON it reads from standard input.
  ASSERT_EQ(home.pelk({"setup", "lead"}).env("PELK_SESSION_ID", "s1").output().status.code(), 0);
  process::Child runner = home.start_runner({"lead", "--period", "3600"});

  process::Output ended = home.run({"cleanup-session"}, R"({"session_id":"s1","reason":"prompt_input_exit"})");
  EXPECT_EQ(ended.status.code(), 0);
  EXPECT_NE(ended.stderr_bytes.find("STOPPED:lead\n"), std::string::npos) << ended.stderr_bytes;
  EXPECT_NE(ended.stderr_bytes.find("SIGNOFF_SENT:lead-psyche\n"), std::string::npos) << ended.stderr_bytes;
  // cleanup-session only sends the sign-off. The runner still has to hand it to the host as a last
  // turn before it ends with status 0. If 15 s pass, ends_within kills the runner and returns no
  // status.
  std::optional<process::ExitStatus> status = ends_within(runner, 15s);
  ASSERT_TRUE(status) << home.log("lead");
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(home.turns_with("lead by live:\n[INIT_SIGNOFF] keep_context=true\n"), 1u);
  EXPECT_EQ(home.run({"live", "psyche-download", "lead"}).stdout_bytes, save);
  // A <project-context> that holds just "(none)" counts as empty, so it is logged and sent
  // nowhere, while the live context is kept.
  EXPECT_NE(home.log("lead").find("project context not routed: the <project-context> envelope is empty"),
            std::string::npos);

  // A session without a running Psyche signs nothing off.
  ASSERT_EQ(home.pelk({"setup", "bob"}).env("PELK_SESSION_ID", "s2").output().status.code(), 0);
  process::Output other = home.run({"cleanup-session"}, R"({"session_id":"s2","reason":"other"})");
  EXPECT_EQ(other.stderr_bytes.find("SIGNOFF_SENT"), std::string::npos) << other.stderr_bytes;
}

}  // namespace
}  // namespace pelk::live_testing
