/*
 * Runs the outbox against a temporary state root: messages are spooled, listed, read back, and
 * removed or set aside, and bad input must fail with the right reason. Each test makes its own
 * TempStore, so no queue is shared between them. The table tests match a part of the error text,
 * which shows that the intended check fired and not another.
 */
#include "store/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "store/message.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using testing::TempStore;

TEST(Outbox, SpoolsInOrderAndReadsBackByteForByte) {
  TempStore temp;
  Outbox outbox{StateRoot(temp.root())};
  // The length 17 takes in the zero byte at the front and the literal's own terminating zero after
  // its 16 written bytes. The text that looks like a header must stay in the body.
  const std::string binary("\0\xff\n{\"from\":\"x\"}\n", 17);
  const std::string first = outbox.spool({"alice", {"bob", "b"}, "2026-01-01T00:00:00Z"}, binary, false);
  const std::string second = outbox.spool({"alice", {"carol", "c.d"}, "2026-01-01T00:00:01Z"}, "later", true);

  EXPECT_EQ(outbox.queued(), (std::vector<std::string>{first, second}));
  OutboundMessage one = outbox.read(first);
  EXPECT_EQ(one.header.from, "alice");
  EXPECT_EQ(one.header.to, (Address{"bob", "b"}));
  EXPECT_EQ(one.header.sent, "2026-01-01T00:00:00Z");
  EXPECT_EQ(one.body, binary);
  EXPECT_FALSE(one.deferred);
  EXPECT_TRUE(outbox.read(second).deferred);
  EXPECT_EQ(outbound_id(second) + std::string(kDeferredSuffix), second);
  // Finished messages leave nothing behind in tmp/.
  EXPECT_TRUE(fs::is_empty(outbox.tmp()));

  outbox.remove(first);
  outbox.set_aside(second);
  EXPECT_TRUE(outbox.queued().empty());
  EXPECT_TRUE(path_exists(outbox.failed() / second));
}

TEST(Outbox, SpoolRefusesWhatIsNoRemoteMessageBeforeWriting) {
  TempStore temp;
  Outbox outbox{StateRoot(temp.root())};
  // Each case breaks one field and leaves the others valid, so only one check can refuse it.
  struct Case {
    OutboundHeader header;
    std::string named;
  } cases[] = {
      {{"bad/id", {"bob", "b"}, "t"}, "invalid sender perch id"},
      {{"alice", {"bob", std::nullopt}, "t"}, "other machines only"},
      {{"alice", {"bob", "bad machine"}, "t"}, "invalid target machine name"},
      {{"alice", {"../bob", "b"}, "t"}, "invalid target perch id"},
  };
  for (const Case& c : cases) {
    try {
      outbox.spool(c.header, "x", false);
      // Reached only when spool() did not throw.
      ADD_FAILURE() << "spooled for " << c.named;
    } catch (const Error& e) {
      EXPECT_EQ(e.exit(), Exit::Usage);
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // Not even the outbox directory may exist: the checks come before any write.
  EXPECT_FALSE(path_exists(outbox.dir()));
}

TEST(Outbox, SpoolOutboundReadsTheBodyFromADescriptor) {
  TempStore temp;
  const StateRoot root(temp.root());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string body(200 * 1024, 'x');  // more than a pipe holds: written while read
  // The body is 204800 bytes and a Linux pipe holds 65536 by default, so writing it on this thread
  // would block with no reader. Closing the write end gives the reader its end of file.
  std::thread writer([&] {
    write_all(pipe_fds[1], body, "pipe");
    ::close(pipe_fds[1]);
  });
  const std::string name = spool_outbound(root, "alice", "bob@b", pipe_fds[0], false);
  writer.join();
  ::close(pipe_fds[0]);
  OutboundMessage read = Outbox(root).read(name);
  EXPECT_EQ(read.body, body);
  // The time is the current one, so only its length, 20 characters, can be compared.
  EXPECT_EQ(read.header.sent.size(), std::string("2026-01-01T00:00:00Z").size()) << read.header.sent;
  // The missing machine is found before the body is read, so standard input is not touched.
  EXPECT_THROW(spool_outbound(root, "alice", "bob", STDIN_FILENO, false), Error);
}

TEST(Outbox, ReadRefusesAFileThatIsNoOutboundMessage) {
  TempStore temp;
  Outbox outbox{StateRoot(temp.root())};
  // Nothing is spooled in this test, so the queue directory has to be made by hand.
  StateRoot(temp.root()).make_dirs(outbox.queue());
  struct Case {
    std::string content;
    std::string named;
  } cases[] = {
      {"no header line", "no header line"},
      {"{\"from\":\"alice\",\"sent\":\"t\"}\nbody", "no \"to\""},
      {"{\"from\":\"alice\",\"to\":\"bob\",\"sent\":\"t\"}\nbody", "another machine"},
      {"{\"from\":\"a/b\",\"to\":\"bob@b\",\"sent\":\"t\"}\nbody", "no valid \"from\""},
      {"[1]\nbody", "not a JSON object"},
  };
  for (const Case& c : cases) {
    // Every case replaces the same file, so read() sees only the current content.
    write_file_atomic(outbox.queue() / "00000000000000000001.1.00000000.msg", c.content);
    try {
      outbox.read("00000000000000000001.1.00000000.msg");
      ADD_FAILURE() << "read " << c.content;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace pelk
