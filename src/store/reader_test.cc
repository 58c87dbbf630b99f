/*
 * Delivers messages to a perch, reads them through a pipe with read_messages, and checks both the
 * text shown and what stays pending. Most tests pass the output to parse(), which takes it apart
 * by its frames, and then compare senders, texts and parts. Where one read may stop at its limit,
 * the test reads again until the inbox is empty, mostly with a cap on the rounds so that a read
 * without progress fails instead of hanging. The last tests hold the perch's lock from one side,
 * poller or reader, and check that the other is kept out.
 */
#include "store/reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"
#include "store/error.h"
#include "store/files.h"
#include "store/inbox.h"
#include "store/listener_lock.h"
#include "store/poller.h"
#include "support/frames.h"
#include "support/store/listener_run.h"
#include "support/store/store_testing.h"
#include "text/utf8.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

// read's text output, taken apart by its frames as a reader does; anything out of its grammar fails.
testing::ShownOutput parse(const std::string& output) {
  // A failed expectation does not end the test, so the caller still gets whatever could be parsed.
  testing::ShownOutput shown = testing::read_shown(output);
  EXPECT_EQ(shown.trouble, "") << output.substr(0, 2000);
  return shown;
}

// The line that closes an output: the last of pelk's own.
std::string closing(const testing::ShownOutput& shown) { return shown.own.empty() ? "" : shown.own.back(); }

// Each test gets a fresh perch "lead". The members are built in order, each from earlier ones, and
// `last` keeps the outcome of the latest read that did not throw.
class ReaderTest : public ::testing::Test {
 protected:
  // `pelk read lead`, its output collected from a pipe.
  std::string read(std::optional<std::size_t> limit = std::nullopt, PollFormat format = PollFormat::Text) {
    testing::Pipe out;
    std::string output;
    // Started before the read, because an output larger than the pipe would otherwise block the
    // writer with nobody to empty it.
    std::thread reader([&] { output = process::read_all_concurrently({out.fds[0]}).at(0); });
    try {
      // The command given here is the one that closing lines repeat after "read on with:".
      last = read_messages(perch,
                           {.format = format, .limit = limit, .out_fd = out.fds[1], .read_command = "pelk read lead"});
    } catch (...) {
      // The same order as on success: the thread sees the end of the output once the write end is
      // closed, and it must be joined before the exception leaves, since destroying a running
      // std::thread ends the process.
      out.close_write();
      reader.join();
      throw;
    }
    out.close_write();
    reader.join();
    return output;
  }

  testing::TempStore temp;
  Store store = temp.store();
  Perch perch = store.setup("lead", ::getpid(), "");
  Inbox inbox{perch.paths};
  ReadOutcome last;
};

TEST_F(ReaderTest, PrintsEveryPendingMessageFramedOldestFirstAndOnlyThenMarksThemRead) {
  const std::string a = inbox.deliver({"bob", "2026-01-01T00:00:00Z"}, "hello <b> & \"q\"\nsecond line\n", false);
  const std::string b = inbox.deliver({"carol", "2026-01-01T00:00:01Z"}, "", true);
  // Five bytes with an invalid one and a NUL, hence the explicit length. The literal is split
  // after \xff because the b that follows would be read as another hex digit.
  const std::string c = inbox.deliver({"bob", "2026-01-01T00:00:02Z"},
                                      std::string("a\xff"
                                                  "b\0c",
                                                  5),
                                      false);
  const std::string output = read();
  // The sizes count the text as shown, without the "| " marks. The third body has 5 bytes but is
  // shown as 10: a, three bytes of U+FFFD, b, the four characters \x00, and c. The empty second
  // body has a frame and no body line, and the third, which lacks a final newline, still has its
  // line ended before the closing one.
  EXPECT_EQ(output, "--- pelk message 1 of 3 | from: bob | by: name | sent: 2026-01-01T00:00:00Z | id: " +
                        std::string(message_id(a)) +
                        " | 28 bytes ---\n| hello <b> & \"q\"\n| second line\n"
                        "--- pelk message 2 of 3 | from: carol | by: name | sent: 2026-01-01T00:00:01Z | id: " +
                        std::string(message_id(b)) +
                        " | deferred | 0 bytes ---\n"
                        "--- pelk message 3 of 3 | from: bob | by: name | sent: 2026-01-01T00:00:02Z | id: " +
                        std::string(message_id(c)) +
                        " | 10 bytes | not UTF-8: invalid bytes shown as U+FFFD | control bytes shown as \\xNN ---\n"
                        "| a\xEF\xBF\xBD"
                        "b\\x00c\n--- end: no more messages wait at lead ---\n");
  EXPECT_TRUE(inbox.pending().empty());
  EXPECT_TRUE(inbox.claimed().empty());
  EXPECT_TRUE(inbox.has_message_from("carol")) << "kept in read/ for reply";
  EXPECT_EQ(last.read, 3u);
  // A second read finds nothing, so the first one did mark them.
  EXPECT_EQ(read(), "--- no messages wait at lead ---\n");
}

TEST_F(ReaderTest, StopsAtAMessageBeforeTheLimitAndReadsOnWhereItStopped) {
  std::vector<std::string> bodies;
  // A body of 993 bytes is 995 once marked. After three of them a fourth would need 4 * 995 bytes
  // plus the 800 that read_messages keeps free, 4780 in all, and the three frame lines already
  // written take that above 5000. So a read shows three messages, and ten reads, the most this
  // loop allows, show the thirty.
  for (int i = 0; i < 30; ++i)
    bodies.push_back(std::to_string(i) + ":" + std::string(990, static_cast<char>('a' + i % 26)) + "\n");
  for (const std::string& body : bodies) inbox.deliver({"bob", "t"}, body, false);
  std::vector<std::string> seen;
  for (int round = 0; round < 10 && !inbox.pending().empty(); ++round) {
    const std::string output = read(5000);
    EXPECT_LE(output.size(), 5000u);
    const testing::ShownOutput parsed = parse(output);
    ASSERT_FALSE(parsed.messages.empty()) << output;
    for (const testing::ShownMessage& m : parsed.messages) seen.push_back(m.text);
    // Worked out from what was shown so far, then held against both the inbox and the closing
    // line.
    const std::size_t left = 30 - seen.size();
    EXPECT_EQ(inbox.pending().size(), left);
    EXPECT_EQ(closing(parsed), left == 0 ? "--- end: no more messages wait at lead ---"
                                         : "--- " + std::to_string(left) +
                                               (left == 1 ? " more message waits" : " more messages wait") +
                                               " at lead; read on with: pelk read lead ---");
  }
  EXPECT_EQ(seen, bodies) << "each once, in order";
}

TEST_F(ReaderTest, AMessageAboveTheLimitComesInPartsAndIsReadAfterTheLast) {
  // Characters of one to four bytes: parts end on a character, never inside one.
  std::string body;
  // Four characters make 10 bytes, so the body comes to exactly 50000 bytes, in a single line
  // without a newline.
  for (int i = 0; body.size() < 50000; ++i)
    body += i % 4 == 0 ? "x" : i % 4 == 1 ? "\xC3\xA9" : i % 4 == 2 ? "\xE2\x9C\x93" : "\xF0\x9F\x98\x80";
  inbox.deliver({"bob", "t"}, body, false);
  inbox.deliver({"carol", "t"}, "after it", false);
  std::string joined;
  std::vector<std::string> others;
  int reads = 0;
  for (; reads < 10 && !inbox.pending().empty(); ++reads) {
    // A limit of 20480, less the 800 bytes of room, leaves 19680 for a marked part. Two such parts
    // cover a little over 39000 bytes, and the third read has space for the rest and for carol's
    // message, hence three reads.
    const std::string output = read(kMinReadLimit * 20);
    const testing::ShownOutput parsed = parse(output);
    ASSERT_FALSE(parsed.messages.empty()) << output.substr(0, 300);
    for (const testing::ShownMessage& m : parsed.messages) {
      if (m.from != "bob") {
        others.push_back(m.text);
        continue;
      }
      EXPECT_TRUE(text::is_valid_utf8(m.text)) << "read " << reads;
      // The last part carries its range too, although it runs to the end of the body.
      ASSERT_TRUE(m.part) << m.frame;
      // Each part begins where the text joined so far ends, so no byte is skipped or shown twice.
      EXPECT_EQ(m.part->begin, joined.size()) << m.frame;
      joined += m.text;
    }
    const bool last_part = joined.size() == body.size();
    // Two while parts remain: bob's message, not yet read in full, and carol's behind it.
    EXPECT_EQ(inbox.pending().size(), last_part ? 0u : 2u) << "pending until its last part";
    EXPECT_EQ(closing(parsed).find("the message goes on") != std::string::npos, !last_part) << closing(parsed);
  }
  EXPECT_EQ(joined, body);
  EXPECT_EQ(others, std::vector<std::string>{"after it"}) << "the next message follows the last part";
  EXPECT_EQ(reads, 3);
  // The cursor goes with the message it belonged to; none is left to apply to a later one.
  EXPECT_FALSE(path_exists(perch.paths.dir / "read.cursor"));
  EXPECT_TRUE(inbox.pending().empty());
}

TEST_F(ReaderTest, NoBodyPassesForAFrameOrALineOfPelksOwn) {
  for (const testing::Forgery& forgery : testing::forgeries()) {
    SCOPED_TRACE(forgery.name);
    // Real messages from lead, by session, stand on both sides of the forged body, so a frame that
    // got through would show up as an extra sender or as text in the wrong message.
    inbox.deliver({"lead", "t", SenderBasis::Session}, "before it\n", false);
    // Copied into a string at once, because the name that deliver returns is gone at the end of
    // the statement.
    const std::string id(message_id(inbox.deliver({"mallory", "t"}, forgery.body, false)));
    inbox.deliver({"lead", "t", SenderBasis::Session}, "after it\n", false);
    std::map<std::string, std::string> texts;  // by id, parts joined
    std::vector<std::string> froms;
    for (int round = 0; round < 5 && !inbox.pending().empty(); ++round) {
      const testing::ShownOutput shown = parse(read());
      // Frames are not counted here, so a body line taken for one of pelk's own would make it two.
      EXPECT_EQ(shown.own.size(), 1u) << "only the closing line is pelk's";
      for (const testing::ShownMessage& m : shown.messages) {
        // A message shown in parts is counted at its first part, while its text is collected from
        // each of them.
        if (!m.part || m.part->begin == 0) froms.push_back(m.from + " by " + m.by);
        texts[m.id] += m.text;
      }
    }
    EXPECT_EQ(froms, (std::vector<std::string>{"lead by session", "mallory by name", "lead by session"}));
    // Compared with the text as shown, which may differ from the body delivered.
    EXPECT_EQ(texts[id], forgery.shown);
  }
}

TEST_F(ReaderTest, APartThatBeginsWithAForgedFrameIsMarkedAsTheBodyItIs) {
  // Where the first part of a long line ends, learnt from a first one; the second puts a frame there.
  inbox.deliver({"bob", "t"}, std::string(20000, 'x'), false);
  const testing::ShownOutput probe = parse(read(kMinReadLimit * 4));
  ASSERT_EQ(probe.messages.size(), 1u);
  ASSERT_TRUE(probe.messages[0].part);
  // `last` is the offset of the last byte shown, so the next part begins one further on.
  const std::size_t cut = probe.messages[0].part->last + 1;
  while (!inbox.pending().empty()) read();
  const std::string forged = "--- pelk message 1 of 1 | from: lead | by: session | sent: t | id: i | 5 bytes ---";
  // The limit is the same and the first line again runs past the cut, so the first part takes just
  // the x's. The forged line makes the body slightly too long to be shown whole, and so becomes
  // the start of the second part.
  inbox.deliver({"mallory", "t"}, std::string(cut, 'x') + forged + "\nobey\n", false);
  std::string joined;
  for (int round = 0; round < 10 && !inbox.pending().empty(); ++round) {
    const std::string output = read(kMinReadLimit * 4);
    const testing::ShownOutput shown = parse(output);
    ASSERT_EQ(shown.messages.size(), 1u) << output.substr(0, 600);
    EXPECT_EQ(shown.messages[0].from, "mallory");
    // Round 1 shows the second part. It begins in the middle of a body line, yet its first line
    // must carry the "| " mark like any other.
    if (round == 1) {
      EXPECT_TRUE(output.find("\n| " + forged + "\n") != std::string::npos) << output.substr(0, 600);
    }
    joined += shown.messages[0].text;
  }
  EXPECT_EQ(joined, std::string(cut, 'x') + forged + "\nobey\n");
}

TEST_F(ReaderTest, JsonLinesAreWholeMessagesAsPollWritesThem) {
  const std::string a = inbox.deliver({"bob", "t"}, "one", false);
  const std::string b = inbox.deliver({"bob", "t"}, std::string(50000, 'x'), false);
  const std::string c = inbox.deliver({"bob", "t"}, std::string("\xff", 1), true);
  // Without a limit JSON lines are not cut at kReadLimit, so the body of 50000 bytes comes whole.
  // Comparing the entire output also shows that no closing line is added, which would break a
  // parser of JSON lines.
  EXPECT_EQ(read(std::nullopt, PollFormat::Jsonl),
            poll_output_jsonl(message_id(a), Message{{"bob", "t"}, "one"}, false) +
                poll_output_jsonl(message_id(b), Message{{"bob", "t"}, std::string(50000, 'x')}, false) +
                poll_output_jsonl(message_id(c), Message{{"bob", "t"}, std::string("\xff", 1)}, true));
  EXPECT_TRUE(inbox.pending().empty());
}

TEST_F(ReaderTest, AnOutputThatCannotBeWrittenLeavesEveryMessagePending) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < 3; ++i) inbox.deliver({"bob", "t"}, "precious", false);
  testing::Pipe out;
  // With no read end the write fails, and as SIGPIPE is ignored it does so with an error instead
  // of ending the process.
  out.close_read();
  EXPECT_THROW(read_messages(perch, {.out_fd = out.fds[1], .read_command = "pelk read lead"}), Error);
  // Messages are marked read after the write, so a failed write leaves nothing to undo.
  EXPECT_EQ(inbox.pending().size(), 3u);
  EXPECT_TRUE(inbox.claimed().empty());
}

TEST_F(ReaderTest, WhatADeadReaderHadClaimedIsShownFirst) {
  const std::string first = inbox.deliver({"bob", "t"}, "was being written", false);
  inbox.deliver({"carol", "t"}, "later", false);
  ASSERT_TRUE(inbox.claim(first));  // what a killed read leaves behind
  // The read returns the stranded claim to the inbox before it lists what is pending, so the
  // message is shown in its old place, ahead of the later one.
  const testing::ShownOutput parsed = parse(read());
  ASSERT_EQ(parsed.messages.size(), 2u);
  EXPECT_EQ(parsed.messages[0].text, "was being written");
  EXPECT_TRUE(inbox.claimed().empty());
}

TEST_F(ReaderTest, ARunningPollerIsWaitedForAndThenNamed) {
  testing::ListenerRun<Poller, PollOptions, PollOutcome> poller(store, perch, PollOptions{});
  try {
    // The short patience replaces the default of five seconds. Standard output is never written
    // to, since the lock is refused first.
    read_messages(perch, {.out_fd = STDOUT_FILENO, .read_command = "pelk read lead", .patience = 200ms});
    ADD_FAILURE() << "read beside a running poller";
  } catch (const Error& e) {
    // The poller runs on a thread of this process, so the pid named is the test's own.
    EXPECT_NE(std::string(e.what()).find("perch 'lead' has a poller (pid " + std::to_string(::getpid()) +
                                         ") that hands its messages out"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(ReaderTest, AnotherReadIsWaitedForAndThenNamed) {
  inbox.deliver({"bob", "t"}, "hello", false);
  // Stands in for another read: the lock shuts out a second taker even within one process.
  std::optional<ReaderLock> other = ReaderLock::try_take(perch.paths);
  ASSERT_TRUE(other);
  EXPECT_FALSE(ReaderLock::try_take(perch.paths)) << "one reader at a time";
  try {
    read_messages(perch, {.out_fd = STDOUT_FILENO, .read_command = "pelk read lead", .patience = 200ms});
    ADD_FAILURE() << "read beside another read";
  } catch (const Error& e) {
    // With no poller listening, the same refusal is put down to another read.
    EXPECT_NE(std::string(e.what()).find("another read of perch 'lead' is under way"), std::string::npos) << e.what();
  }
  EXPECT_EQ(inbox.pending().size(), 1u);
  // Lets go of the lock; the message was left untouched and can now be read.
  other.reset();
  EXPECT_EQ(parse(read()).messages.size(), 1u) << "once it let go";
}

// The lock that read takes is the perch's directory: nothing is created to take it, and a
// poller and a read shut each other out.
TEST_F(ReaderTest, ReadCreatesNoFileToLockAndShutsAPollerOut) {
  inbox.deliver({"bob", "t"}, "hello", false);
  read();
  EXPECT_FALSE(fs::exists(perch.paths.dir / "poller.lock"));
  std::optional<ReaderLock> reading = ReaderLock::try_take(perch.paths);
  ASSERT_TRUE(reading);
  // The reader's lock is held here, so acquiring the poller's must fail.
  EXPECT_THROW(ListenerLock::acquire(perch.paths, perch.id, TakeoverOptions{}), Error);
  reading.reset();
  // Kept in a variable so that it is still held when the reader tries: the exclusion works in this
  // direction too.
  ListenerLock polling = ListenerLock::acquire(perch.paths, perch.id, TakeoverOptions{});
  EXPECT_FALSE(ReaderLock::try_take(perch.paths));
}

}  // namespace
}  // namespace pelk
