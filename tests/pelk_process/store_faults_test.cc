// pelk under faults: a full or read-only file system, senders killed in the middle of a delivery,
// and records that are broken in every way a file can be. Nothing that was delivered is lost,
// nothing half written is ever handed out, and nothing crashes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelk_process/pelk_testing.h"
#include "store/files.h"
#include "store/message.h"
#include "support/small_file_system.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The messages in a perch's inbox/, in arrival order.
std::vector<Message> inbox_messages(const fs::path& perch) {
  std::vector<Message> messages;
  // Every entry has to be readable and parse as a message, so this is called only after the pelk
  // commands started before it have ended; nothing moves or removes an entry between the listing
  // and the read.
  for (const std::string& name : testkit::entry_names(perch / "inbox"))
    messages.push_back(parse_message(read_file(perch / "inbox" / name).value()));
  return messages;
}

// Runs one store through three states in turn: full, read-only, writable again. The three messages
// sent at the start are the yardstick, and the poll at the end must still hand them out whole and
// in order.
TEST(StoreFaults, AFullOrReadOnlyFileSystemLosesNothingAndHandsOutNothingHalf) {
  PelkHome home;
  SmallFileSystem small(home.root(), "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a 64k tmpfs here (" << small.error() << ")";

  ASSERT_EQ(home.run({"setup", "p"}).status.code(), 0);
  for (const char* body : {"one\n", "two\n", "three\n"}) ASSERT_EQ(home.run({"send", "p", "s"}, body).status.code(), 0);

  // 200 * 1024 is 204800 bytes against a file system of 65536, so this send runs out of space
  // however little the store already holds.
  process::Output full = home.run({"send", "p", "s"}, std::string(200 * 1024, 'x'));
  EXPECT_EQ(full.status.code(), 1);
  EXPECT_NE(full.stderr_bytes.find("No space left on device"), std::string::npos) << full.stderr_bytes;
  EXPECT_NE(full.stderr_bytes.find("nothing was delivered"), std::string::npos) << full.stderr_bytes;
  EXPECT_EQ(full.stderr_bytes.find("SENT:"), std::string::npos) << full.stderr_bytes;
  // No poll has run since the failed send, so it is the send itself that must have removed its
  // partial file.
  EXPECT_EQ(testkit::entry_names(home.perch("p") / "tmp").size(), 0u) << "a partial message was left behind";
  std::vector<Message> kept = inbox_messages(home.perch("p"));
  ASSERT_EQ(kept.size(), 3u);
  // Joining the bodies checks content and arrival order in one comparison.
  EXPECT_EQ(kept[0].body + kept[1].body + kept[2].body, "one\ntwo\nthree\n");

  ASSERT_TRUE(small.remount(/*read_only=*/true)) << std::strerror(errno);
  // Taken after the remount, so that a difference found later can only come from the commands run
  // below.
  const auto before = testkit::tree_state(home.root());
  struct Refused {
    std::vector<std::string> argv;
    std::string input;
  } refused[] = {{{"send", "p", "s"}, "four\n"}, {{"setup", "q"}, ""}, {{"stop", "p"}, ""},
                 {{"poll", "p", "--once"}, ""},  {{"read", "p"}, ""},  {{"read", "p", "--format", "jsonl"}, ""}};
  for (const Refused& r : refused) {
    process::Output out = home.run(r.argv, r.input);
    EXPECT_EQ(out.status.code(), 1) << r.argv.front() << ": " << out.stderr_bytes;
    EXPECT_NE(out.stderr_bytes.find("Read-only file system"), std::string::npos) << out.stderr_bytes;
    // For poll and read this matters most: three messages are waiting, and one printed now,
    // without the store being able to record it, would be handed out again by the poll after the
    // remount.
    EXPECT_EQ(out.stdout_bytes, "") << r.argv.front();
  }
  // These two only look at the store, so a read-only file system must not make them fail.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"list", "--all", "--verbose"}, {"doctor"}}) {
    process::Output out = home.run(argv);
    EXPECT_EQ(out.status.code(), 0) << argv[0] << ": " << out.stderr_bytes;
  }
  EXPECT_TRUE(before == testkit::tree_state(home.root()));

  ASSERT_TRUE(small.remount(/*read_only=*/false)) << std::strerror(errno);
  process::Output polled = home.run({"poll", "p", "--once"});
  EXPECT_EQ(polled.status.code(), 0) << polled.stderr_bytes;
  // Exactly the three early messages: neither the oversized body nor the refused "four" may show
  // up.
  EXPECT_EQ(polled.stdout_bytes, "__REPLY_TO__:s\none\n__REPLY_TO__:s\ntwo\n__REPLY_TO__:s\nthree\n");
}

// A setup that the full file system stops leaves no perch: nothing that a send could find and
// fill once there is room again.
TEST(StoreFaults, ASetupThatFailsOnAFullFileSystemLeavesNoPerchBehind) {
  PelkHome home;
  SmallFileSystem small(home.root(), "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a 64k tmpfs here (" << small.error() << ")";
  ASSERT_EQ(home.run({"setup", "p"}).status.code(), 0);
  const fs::path filler = home.root() / "filler";
  {
    // The inner scope ends the descriptor's life before the filler is removed, because an unlinked
    // file that is still open keeps its blocks. A short write counts as progress, so the loop
    // stops only when not one more byte fits.
    UniqueFd fd = open_file(filler, O_WRONLY | O_CREAT);
    const std::string block(4096, 'x');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
  }

  const process::Output setup = home.run({"setup", "q"});
  EXPECT_EQ(setup.status.code(), 1);
  EXPECT_NE(setup.stderr_bytes.find("No space left on device"), std::string::npos) << setup.stderr_bytes;
  EXPECT_EQ(testkit::entry_names(home.pelkery()), std::vector<std::string>{"p"}) << "no perch, whole or half";

  fs::remove(filler);
  // There is room again by now, so a refusal here can only mean that q has no perch, not that the
  // disk is full.
  const process::Output sent = home.run({"deliver", "q", "s"}, "into a half perch\n");
  EXPECT_EQ(sent.status.code(), 1) << sent.stderr_bytes;
  EXPECT_NE(sent.stderr_bytes.find("NO_PERCH:q"), std::string::npos) << sent.stderr_bytes;
  EXPECT_EQ(home.run({"setup", "q"}).status.code(), 0) << "with room again, a setup makes it whole";
  EXPECT_TRUE(fs::exists(home.perch("q") / "info.json"));
}

// The body of every message in the killed-sender test: long enough that a send takes a while,
// with every position distinct so that a mixed-up or short body cannot pass for it.
std::string large_body() {
  std::string body;
  for (int i = 0; body.size() < 1024 * 1024; ++i) body += "line " + std::to_string(i) + "\n";
  return body;
}

// Runs one `pelk send`, feeding `body` from a thread, and kills it with SIGKILL after `delay`
// (unless it has ended by then). Returns whether it ended by itself with exit 0.
bool send_and_kill(const PelkHome& home, const std::string& body, std::chrono::microseconds delay) {
  process::Child child = home.pelk({"send", "p", "s"})
                             .stdin_mode(process::Stdio::Piped)
                             .stdout_mode(process::Stdio::Null)
                             .stderr_mode(process::Stdio::Null)
                             .spawn();
  // Taken out of the child so that the feeder thread can close the pipe on its own, while this
  // thread watches the clock.
  process::Fd in = *child.take_stdin();
  std::thread feeder([&in, &body] {
    std::string_view rest = body;
    while (!rest.empty()) {
      // A pipe holds far less than the body, so this blocks whenever the sender is slow to read;
      // that is why it runs on a thread. Once the sender is dead the write fails with EPIPE,
      // provided that the caller has SIGPIPE ignored.
      ssize_t n = ::write(in.get(), rest.data(), std::min<std::size_t>(rest.size(), 16384));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // the sender is gone
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing the pipe is what gives the sender its end of input. It has to happen here and not
    // after the join, since the loop below is waiting for the sender to finish.
    in.reset();
  });
  const auto deadline = std::chrono::steady_clock::now() + delay;
  bool ended = false;
  // The child is checked before the clock, so even a delay of 0 looks at it once.
  while (!(ended = child.try_wait().has_value()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100us);
  }
  // The kill must come before the join: the feeder may be stuck writing to a full pipe, and the
  // sender's death is what releases it.
  if (!ended) child.kill();
  feeder.join();
  // The status decides, not `ended`: a sender that finishes between the last check and the kill
  // still exits with 0 and counts as completed.
  return child.wait().code() == 0;
}

// SIGPIPE is ignored for the whole process, as otherwise the first write to a killed sender would
// end the test program itself.
TEST(StoreFaults, ASenderKilledAtAnyMomentLeavesTheWholeMessageOrNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "p"}).status.code(), 0);
  const std::string body = large_body();

  // How long one whole send takes here; the kills fall anywhere from its start to past its end.
  auto start = std::chrono::steady_clock::now();
  // 60 s is just an upper bound; this send must finish, and its message is the one that
  // `completed` starts from.
  ASSERT_TRUE(send_and_kill(home, body, 60s));
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  std::mt19937 random(std::random_device{}());
  // If a whole send took 20000 us, the delays would range from 0 to 40000 us, so that about half
  // fall within its run and the others after it.
  std::uniform_int_distribution<long> moment(0, 2 * whole.count());
  std::size_t completed = 1, killed = 0;
  for (int round = 0; round < 30; ++round) {
    if (send_and_kill(home, body, std::chrono::microseconds(moment(random)))) {
      ++completed;
    } else {
      ++killed;
    }
  }
  ::testing::Test::RecordProperty("completed", static_cast<int>(completed));
  ::testing::Test::RecordProperty("killed", static_cast<int>(killed));
  EXPECT_GT(killed, 0u) << "no send was killed before its end; the test proved nothing";

  std::vector<Message> pending = inbox_messages(home.perch("p"));
  // Not an equality: a sender may be killed after its message reached the inbox but before it
  // exited. With 12 completed and 19 killed, 13 pending messages are fine, 11 are not.
  EXPECT_GE(pending.size(), completed);
  for (const Message& message : pending) {
    EXPECT_EQ(message.header.from, "s");
    // Compared with EXPECT_TRUE so that a failure prints two sizes and not two megabyte bodies.
    EXPECT_TRUE(message.body == body) << "a message of " << message.body.size() << " bytes instead of " << body.size();
  }

  process::Output polled = home.run({"poll", "p", "--once"});
  EXPECT_EQ(polled.status.code(), 0) << polled.stderr_bytes;
  std::string expected;
  for (std::size_t i = 0; i < pending.size(); ++i) expected += "__REPLY_TO__:s\n" + body;
  EXPECT_TRUE(polled.stdout_bytes == expected)
      << "poll handed out " << polled.stdout_bytes.size() << " bytes, not " << expected.size();
  // A sender ended by SIGKILL cannot tidy up after itself, so here, unlike after a failed send,
  // the cleaning falls to the poll that has just run.
  EXPECT_EQ(testkit::entry_names(home.perch("p") / "tmp").size(), 0u)
      << "the poller left the killed senders' files in tmp/";
}

// Records broken in every way a file can be. pelk reports them and goes on; it never crashes.
struct BrokenRecord {
  const char* name;
  // A std::string and not a C string, because one record holds a NUL: its length of 24 is given
  // explicitly, or the text would end after 15 characters.
  std::string text;
  bool readable;  // a record pelk can use, odd as it is
};

// Unreadable covers well-formed JSON with a wrong type too, such as a pelk_id of 7. The odd pids
// are readable but risky: to kill(), 0 and -1 mean groups of processes, and 4294967295 becomes -1
// when cut to 32 bits.
std::vector<BrokenRecord> broken_records() {
  const std::string pid = live_pid();
  return {
      {"empty", "", false},
      {"not JSON", "hello", false},
      {"truncated", R"({"pelk_id":"p","pid":)", false},
      {"an array", R"(["pelk_id","p"])", false},
      {"pid as a string", R"({"pelk_id":"p","pid":")" + pid + R"("})", false},
      {"pid as a float", R"({"pelk_id":"p","pid":1.5})", false},
      {"pid beyond 64 bits", R"({"pelk_id":"p","pid":99999999999999999999999})", false},
      {"pid of 1e300", R"({"pelk_id":"p","pid":1e300})", false},
      {"number overflow", R"({"pelk_id":"p","pid":1,"x":1e999})", false},
      {"state as an array", R"({"pelk_id":"p","pid":1,"state":["working"]})", false},
      {"pelk_id as a number", R"({"pelk_id":7,"pid":1})", false},
      {"invalid UTF-8", "{\"pelk_id\":\"p\",\"pid\":1,\"session_id\":\"\xff\xfe\"}", false},
      {"NUL bytes", std::string("{\"pelk_id\":\"p\",\0\"pid\":1}", 24), false},
      {"byte order mark", "\xef\xbb\xbf{\"pelk_id\":\"p\",\"pid\":1}", true},
      {"nested a million deep",
       "{\"pelk_id\":\"p\",\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}", false},
      {"pid 0", R"({"pelk_id":"p","pid":0,"state":"listener"})", true},
      {"pid -1", R"({"pelk_id":"p","pid":-1,"state":"listener"})", true},
      {"pid 4294967295", R"({"pelk_id":"p","pid":4294967295,"state":"listener"})", true},
      {"duplicate keys", R"({"pelk_id":"p","pid":1,"pid":)" + pid + R"(,"state":"working","state":"listener"})", true},
      {"a megabyte of session id", R"({"pelk_id":"p","pid":1,"session_id":")" + std::string(1 << 20, 's') + R"("})",
       true},
      {"hostile ids inside", R"({"pelk_id":"../../x\n","pid":1,"session_id":"/etc","parent":"../y"})", true},
      {"control characters", "{\"pelk_id\":\"p\\u001b[2J\\u0000\",\"pid\":1,\"mode\":\"\\n\"}", true},
  };
}

TEST(StoreFaults, BrokenRecordsAreReportedNeverACrash) {
  for (const BrokenRecord& broken : broken_records()) {
    SCOPED_TRACE(broken.name);
    // A fresh store for each record, since the writers at the end of the round change it.
    PelkHome home;
    write_file_atomic(home.seed("p", "") / "info.json", broken.text);
    home.seed("q", record("q", live_pid(), "listener", "s"));
    // The same text goes into a nested worker below the healthy perch q, so both the top level and
    // the nested level meet it.
    write_file_atomic(home.seed("q/nested/q-w1", "") / "info.json", broken.text);
    const std::vector<std::vector<std::string>> readers = {{"list"},
                                                           {"list", "--all", "--verbose"},
                                                           {"list", "--all", "--verbose", "--json"},
                                                           {"doctor"},
                                                           {"session-resume"}};
    for (const auto& argv : readers) {
      process::Output out = home.run(argv);
      // Doctor may exit with 1 because it found something. The output is cut to 2000 bytes because
      // some records are a megabyte or more and may be quoted in it.
      EXPECT_TRUE(out.status.code() == 0 || (argv[0] == "doctor" && out.status.code() == 1))
          << argv[0] << ": " << out.status.describe() << "\n"
          << out.stderr_bytes.substr(0, 2000);
    }
    process::Output listed = home.run({"list", "--all", "--verbose"});
    process::Output examined = home.run({"doctor"});
    if (!broken.readable) {
      EXPECT_NE(listed.stderr_bytes.find("OFFLINE:p pending=0 deferred=0 listening=no record unreadable: "),
                std::string::npos)
          << listed.stderr_bytes.substr(0, 2000);
      // Two, for p and for q-w1; q itself is sound.
      EXPECT_NE(examined.stderr_bytes.find("unreadable perch records: 2"), std::string::npos)
          << examined.stderr_bytes.substr(0, 2000);
      EXPECT_EQ(examined.status.code(), 1);
    }
    // Writers keep going too: stop rewrites what it can read, setup replaces what it cannot.
    for (const auto& argv : std::vector<std::vector<std::string>>{{"stop", "p"}, {"stop", "q-w1"}, {"setup", "p"}}) {
      // Setup comes last, so that stop still meets the broken record of p.
      process::Output out = home.run(argv);
      EXPECT_EQ(out.status.code(), 0) << argv[0] << " " << argv[1] << ": " << out.status.describe() << "\n"
                                      << out.stderr_bytes.substr(0, 2000);
    }
    process::Output cleaned = home.pelk({"cleanup-session"}).input(R"({"session_id":"s"})").output();
    EXPECT_EQ(cleaned.status.code(), 0) << cleaned.stderr_bytes.substr(0, 2000);
  }
}

// Each of the three perches has a different trap: opening a FIFO for reading blocks until a writer
// comes, /dev/zero never reaches an end, and a directory cannot be read as a file.
TEST(StoreFaults, AnInfoJsonThatIsNoFileIsReportedNotWaitedOn) {
  PelkHome home;
  fs::path p = home.seed("p", "");
  ASSERT_EQ(::mkfifo((p / "info.json").c_str(), 0600), 0);
  fs::path q = home.seed("q", "");
  fs::create_symlink("/dev/zero", q / "info.json");
  fs::path r = home.seed("r", "");
  fs::create_directory(r / "info.json");
  for (const auto& argv :
       std::vector<std::vector<std::string>>{{"list", "--all", "--verbose"}, {"doctor"}, {"stop", "p"}}) {
    // Getting past this call is half the test, as a command that waited on the FIFO or read
    // /dev/zero to its end would never return.
    process::Output out = home.run(argv);
    EXPECT_NE(out.status.code(), -1) << argv[0];
    if (argv[0] == "doctor") {
      // One each for p, q and r; doctor runs before stop, so p is still as it was planted.
      EXPECT_NE(out.stderr_bytes.find("unreadable perch records: 3"), std::string::npos) << out.stderr_bytes;
    }
  }
}

}  // namespace
}  // namespace pelk
