// pelk's messaging end to end: the built pelk, run as separate processes against a scratch
// state root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelk_process/messaging_testing.h"
#include "process/process.h"

namespace {

using namespace pelk::messaging_testing;

// All senders finish before the poll starts, so the directories can be counted first: one inbox
// entry per message, and nothing left in tmp.
TEST(Messaging, ConcurrentSendersIntoOnePerchEachMessageHandedOutOnce) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  std::multiset<std::string> sent = send_concurrently(home, "x", 8, kSendsPerSender);
  ASSERT_EQ(sent.size(), 8u * kSendsPerSender);
  EXPECT_EQ(entry_names(home.perch("x") / "inbox").size(), 8u * kSendsPerSender);
  EXPECT_TRUE(entry_names(home.perch("x") / "tmp").empty());

  process::Output polled = home.run({"poll", "x", "--once"});
  EXPECT_EQ(polled.status.code(), 0) << polled.stderr_bytes;
  // Both sides are multisets, so a message handed out twice fails just as a lost one does. Order
  // is not compared, since concurrent senders have none to keep.
  EXPECT_EQ(as_set(messages_in(polled.stdout_bytes)), sent);
  EXPECT_TRUE(entry_names(home.perch("x") / "inbox").empty());
}

TEST(Messaging, ConcurrentSendersWhileAPollerRunsEachMessageHandedOutOnce) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  // Without --once the poller goes on after each message, so it reads the inbox while the senders
  // are still adding to it.
  Poller poller(home, {"poll", "x"});
  std::multiset<std::string> sent = send_concurrently(home, "x", 8, kSendsPerSender);
  // The test is for at least as many messages, so duplicates also end the wait and are then caught
  // by the comparison below. If the time runs out, that comparison fails and shows what is
  // missing.
  eventually([&] { return messages_in(poller.output().text()).size() >= sent.size(); }, 60s);
  poller.terminate();
  std::optional<process::ExitStatus> status = poller.wait();
  ASSERT_TRUE(status);
  // SIGTERM is 15, so the expected code is 143. Any other code means that the poller ended for a
  // reason of its own.
  EXPECT_EQ(status->code(), 128 + SIGTERM) << "the poller must have run until it was told to end";
  EXPECT_EQ(as_set(messages_in(poller.output().text())), sent);
  EXPECT_TRUE(entry_names(home.perch("x") / "inbox").empty());
  // An entry left here would be a message taken out of the inbox but never finished with.
  EXPECT_TRUE(entry_names(home.perch("x") / "claimed").empty());
}

TEST(Messaging, BodiesComeOutByteForByte) {
  std::string big(6 * 1024 * 1024, '\0');
  // Each byte is bits 13 to 20 of the product, so the data is varied yet the same in every run:
  // index 0 gives 0 and index 1 gives 187. At 6 MiB the body is far larger than a pipe's buffer,
  // so it has to pass through in many reads and writes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The tail is what poll adds after the body: a line feed unless the body already ends in one. An
  // empty body therefore still yields an empty line, and "line\n" gets nothing more. The body with
  // NUL bytes is built with its length, as it would otherwise stop at the first NUL.
  struct Case {
    std::string name, body, expected_tail;
  } cases[] = {
      {"nul bytes", std::string("a\0b\0\n\0", 6), "\n"},
      {"several MB", big, big.back() == '\n' ? "" : "\n"},
      {"empty", "", "\n"},
      {"ends in a line feed", "line\n", ""},
  };
  for (const Case& c : cases) {
    PelkHome home;
    ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
    ASSERT_EQ(home.run({"deliver", "x", "snd"}, c.body).status.code(), 0) << c.name;
    process::Output polled = home.run({"poll", "x", "--once"});
    EXPECT_EQ(polled.status.code(), 0) << c.name;
    // EXPECT_TRUE keeps a mismatch from printing several megabytes of binary data.
    EXPECT_TRUE(polled.stdout_bytes == "__REPLY_TO__:snd\n" + c.body + c.expected_tail) << c.name;
  }
}

// One deferred message is there before the poller starts and one arrives while it waits, so both
// its first look at the inbox and its later wake-ups are covered.
TEST(Messaging, DeferredMessagesLeaveAPollerAsleepUntilANormalOne) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  ASSERT_EQ(home.run({"send", "x", "a", "--deferred"}, "early\n").status.code(), 0);
  Poller poller(start_poller(home, "x", {"--once"}));
  ASSERT_EQ(home.run({"send", "x", "b", "--deferred"}, "while waiting\n").status.code(), 0);
  // A pause can only show that nothing happened so far. On a slow machine it might miss a late
  // exit, but it cannot fail a poller that behaves.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(poller.child().try_wait()) << "a deferred-only inbox must not end the poller";
  EXPECT_EQ(poller.output().text(), "");
  EXPECT_EQ(entry_names(home.perch("x") / "inbox").size(), 2u);

  ASSERT_EQ(home.run({"send", "x", "c"}, "normal\n").status.code(), 0);
  std::optional<process::ExitStatus> status = poller.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  poller.output().wait_for([](const std::string&) { return false; });  // to the end of its output
  // The normal message brings the deferred ones out with it, in the order in which all three were
  // sent.
  EXPECT_EQ(messages_in(poller.output().text()), (std::vector<std::string>{"a:early", "b:while waiting", "c:normal"}));
}

TEST(Messaging, ASenderKilledHalfwayLeavesNoMessage) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  process::Child sender = home.pelk()
                              .args({"send", "x", "s"})
                              .stdin_mode(process::Stdio::Piped)
                              .stdout_mode(process::Stdio::Null)
                              .stderr_mode(process::Stdio::Null)
                              .spawn();
  // The test now holds the write end of the sender's input. As long as it stays open the sender
  // sees no end of input and cannot complete the message.
  process::Fd input = *sender.take_stdin();
  std::string half(1024 * 1024, 'x');
  // This writes 65536 bytes, the default capacity of a pipe on Linux, so the call does not block
  // even if the sender has not read anything yet.
  ASSERT_EQ(::write(input.get(), half.data(), half.size() / 16), static_cast<ssize_t>(half.size() / 16));
  // Waits until the sender has begun its file in tmp. A kill before that would prove nothing about
  // a message that is half written.
  eventually([&] { return !entry_names(home.perch("x") / "tmp").empty(); }, 10s);
  ASSERT_EQ(entry_names(home.perch("x") / "tmp").size(), 1u) << "the sender should be writing by now";
  sender.kill();
  sender.wait();
  EXPECT_TRUE(entry_names(home.perch("x") / "inbox").empty());

  // The next poller hands out only whole messages and clears what the dead sender left.
  ASSERT_EQ(home.run({"send", "x", "t"}, "whole\n").status.code(), 0);
  process::Output polled = home.run({"poll", "x", "--once"});
  EXPECT_EQ(polled.stdout_bytes, "__REPLY_TO__:t\nwhole\n");
  EXPECT_TRUE(entry_names(home.perch("x") / "tmp").empty());
}

TEST(Messaging, PollEndsWhenItsPerchIsStoppedAndKeepsPendingMessages) {
  PelkHome home;
  Poller poller(start_poller(home, "x"));
  // The message is deferred so that the waiting poller does not hand it out, which leaves it in
  // the inbox to be counted after the stop.
  ASSERT_EQ(home.run({"send", "x", "a", "--deferred"}, "kept\n").status.code(), 0);
  ASSERT_EQ(home.run({"stop", "x"}).status.code(), 0);
  std::optional<process::ExitStatus> status = poller.wait();
  ASSERT_TRUE(status) << "poll must end by itself when its perch is stopped";
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(entry_names(home.perch("x") / "inbox").size(), 1u);
}

TEST(Messaging, PollEndsWhenItsHomeIsDeleted) {
  // Held by pointer so that the home can be destroyed while the poller is still running in it.
  auto home = std::make_unique<PelkHome>();
  Poller poller(start_poller(*home, "x"));
  home.reset();
  std::optional<process::ExitStatus> status = poller.wait();
  ASSERT_TRUE(status) << "poll must end by itself when its perch is removed";
  EXPECT_EQ(status->code(), 0);
}

TEST(Messaging, SigtermEndsPollWithoutLosingAMessage) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  Poller poller(home, {"poll", "x"});
  std::multiset<std::string> sent;
  // The thread writes the result and the test reads it only after the join, so it needs no lock.
  std::thread sender([&] { sent = send_concurrently(home, "x", 1, kSendsPerSender); });
  // Waiting for a quarter of the messages aims the signal at a moment when the poller is busy and
  // more messages are still on their way.
  poller.output().wait_for([](const std::string& text) { return messages_in(text).size() >= kSendsPerSender / 4; });
  poller.terminate();
  std::optional<process::ExitStatus> status = poller.wait();
  sender.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 128 + SIGTERM);

  // Guarantees the second poll something to return. If the first poller had already handed out
  // everything, a poll with --once would wait without end.
  ASSERT_EQ(home.run({"send", "x", "last"}, "word\n").status.code(), 0);
  process::Output rest = home.run({"poll", "x", "--once"});
  poller.output().wait_for([](const std::string&) { return false; });
  std::vector<std::string> all = messages_in(poller.output().text());
  std::vector<std::string> more = messages_in(rest.stdout_bytes);
  // The output of both pollers is joined before comparing. A message that the signal interrupted
  // must come from exactly one of them, neither lost nor repeated.
  all.insert(all.end(), more.begin(), more.end());
  sent.insert("last:word");
  EXPECT_EQ(as_set(all), sent);
}

// The record's pid, or -1 when the record has none.
long record_pid(const PelkHome& home, const std::string& id) {
  // Reads the file as plain text and searches it with a pattern, so "pid":42 gives 42. A file that
  // cannot be opened reads as empty text and gives -1.
  std::ifstream in(home.perch(id) / "info.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch pid;
  return std::regex_search(text, pid, std::regex(R"("pid":(-?\d+))")) ? std::stol(pid[1]) : -1;
}

TEST(Messaging, AWaitingPollerIsThePerchsPidUntilItEnds) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  // The recorded pid is that of the test, the parent of the setup run, and not that of the pelk
  // process, which has already ended.
  ASSERT_EQ(record_pid(home, "x"), ::getpid()) << "setup names the process that ran pelk";
  Poller poller(home, {"poll", "x"});
  // The poller enters its pid some time after it was spawned, so a single look at the record could
  // come too early.
  eventually([&] { return record_pid(home, "x") == poller.child().id(); }, 20s);
  EXPECT_EQ(record_pid(home, "x"), poller.child().id()) << "a waiting poller is the perch's pid";
  poller.terminate();
  std::optional<process::ExitStatus> status = poller.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 128 + SIGTERM);
  EXPECT_EQ(record_pid(home, "x"), ::getpid()) << "the poller hands the perch back when it ends";
}

TEST(Messaging, APollThatNeedNotWaitLeavesTheRecordAlone) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  ASSERT_EQ(home.run({"send", "x", "a"}, "pending\n").status.code(), 0);
  const fs::path record = home.perch("x") / "info.json";
  struct stat before {};
  ASSERT_EQ(::stat(record.c_str(), &before), 0);

  process::Output polled = home.run({"poll", "x", "--once"});
  EXPECT_EQ(polled.status.code(), 0) << polled.stderr_bytes;
  EXPECT_EQ(messages_in(polled.stdout_bytes), std::vector<std::string>{"a:pending"});
  struct stat after {};
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  // Replacing a file by renaming a new one over it changes the inode number, even when the text is
  // identical. The same number therefore shows that the record was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the record was rewritten";
  EXPECT_EQ(record_pid(home, "x"), ::getpid());
}

TEST(Messaging, PollRefusesAPerchWhoseRecordCannotBeRead) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  ASSERT_EQ(home.run({"send", "x", "a"}, "kept\n").status.code(), 0);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the poll reads the file.
  std::ofstream(home.perch("x") / "info.json") << "{not json";
  process::Output polled = home.run({"poll", "x", "--once"});
  EXPECT_EQ(polled.status.code(), 1);
  EXPECT_NE(polled.stderr_bytes.find("cannot read the record of perch 'x'"), std::string::npos) << polled.stderr_bytes;
  EXPECT_TRUE(polled.stdout_bytes.empty()) << "nothing is handed out: " << polled.stdout_bytes;
  EXPECT_EQ(entry_names(home.perch("x") / "inbox").size(), 1u);
}

TEST(Messaging, AMessageThatCannotBeWrittenOutGoesBack) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  ASSERT_EQ(home.run({"send", "x", "a"}, "precious\n").status.code(), 0);
  // The poller writes into a pipe whose reader is gone before it starts: closing the reader
  // after the spawn would race the write, which the pipe's buffer then takes.
  int ends[2];
  // Close-on-exec keeps the child from inheriting the pipe's descriptors as they are; it gets the
  // write end only as its standard output.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  process::Fd writer(ends[1]);
  process::Child poll = home.pelk()
                            .args({"poll", "x", "--once"})
                            .stdin_mode(process::Stdio::Null)
                            .stdout_mode(process::Stdio::fd(writer.get()))
                            .stderr_mode(process::Stdio::Null)
                            .spawn();
  writer.reset();
  // The code 1 shows that the poller lived through the failed write and reported it, rather than
  // being ended by SIGPIPE.
  EXPECT_EQ(poll.wait().code(), 1);
  // A time limit, so that a message lost here fails the test rather than hanging it.
  EXPECT_EQ(home.run({"poll", "x", "--once", "--timeout", "10"}).stdout_bytes, "__REPLY_TO__:a\nprecious\n");
}

// A message counts as received whether it is still pending or was already handed out by a poll.
// What matters is that it came from the target, and that the target's perch still exists.
TEST(Messaging, ReplyNeedsAMessageFromItsTargetAndTheTargetsPerch) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> before;  // commands run first, each with "m\n" as input
    int code;
    std::string marker;
  } cases[] = {
      {"pending message", {{"deliver", "me", "you"}}, 0, "REPLIED:you"},
      {"handed-out message", {{"deliver", "me", "you"}, {"poll", "me", "--once"}}, 0, "REPLIED:you"},
      {"message from someone else", {{"deliver", "me", "other"}}, 1, "NO_MESSAGES:you"},
      {"target gone", {{"deliver", "me", "you"}, {"--remove", "you"}}, 1, "NO_PERCH:you"},
  };
  for (const Case& c : cases) {
    PelkHome home;
    home.run({"setup", "me"});
    home.run({"setup", "you"});
    for (const std::vector<std::string>& args : c.before) {
      // This word is the test's own and is never passed to pelk; it deletes the perch's directory
      // to stand for a target that has gone.
      if (args[0] == "--remove") {
        fs::remove_all(home.perch(args[1]));
      } else {
        home.run(args, "m\n");
      }
    }
    process::Output out = home.run({"reply", "you", "me"}, "answer\n");
    EXPECT_EQ(out.status.code(), c.code) << c.name;
    EXPECT_NE(out.stderr_bytes.find(c.marker), std::string::npos) << c.name << ": " << out.stderr_bytes;
    if (c.code == 0) {
      // The reply arrives as an ordinary message whose sender is the replying perch, so it can be
      // answered in turn.
      EXPECT_EQ(home.run({"poll", "you", "--once"}).stdout_bytes, "__REPLY_TO__:me\nanswer\n") << c.name;
    }
  }
}

TEST(Messaging, BadIdsAreRefusedBeforeAnythingIsWritten) {
  std::vector<std::vector<std::string>> commands = {
      {"deliver", "../x", "a"},          {"deliver", "x", "a/b"}, {"send", "-x", "a"},
      {"send", "x", ".a", "--deferred"}, {"reply", "x", "a\nb"},  {"poll", "../x", "--setup"},
  };
  for (const std::vector<std::string>& args : commands) {
    PelkHome home;
    process::Output out = home.run(args, "body\n");
    EXPECT_EQ(out.status.code(), 2) << args[0] << " " << args[1] << ": " << out.stderr_bytes;
    // No setup ran in this home, so a missing state root shows that the ids were checked before
    // any directory was made, even for poll with --setup.
    EXPECT_FALSE(fs::exists(home.root())) << args[0] << " " << args[1];
  }
}

}  // namespace
