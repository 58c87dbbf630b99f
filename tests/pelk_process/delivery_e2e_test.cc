// Delivery end to end: at-least-once hand-out across a killed poller, one poller per perch and
// --takeover, poll --format jsonl and --timeout, list's poller and counts, the notes of a send
// that cannot be answered or waits, and a state root that is no directory.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelk_process/messaging_testing.h"
#include "process/process.h"
#include "testkit/read_file.h"

namespace {

using namespace pelk::messaging_testing;
using Json = nlohmann::json;

// Every whole line of jsonl output, parsed; a line still being written at the end is left out.
std::vector<Json> jsonl(const std::string& output) {
  std::vector<Json> lines;
  std::size_t at = 0;
  // `at` is the start of the text not yet split. For "{}\n{" the first round finds the line feed
  // at 2 and parses "{}", then the search from 3 finds none and the open "{" is left out.
  for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    // Without exceptions a malformed line gives a discarded value, which is not an object. The
    // check below then fails the test, and the lines after it are still read.
    Json line = Json::parse(output.substr(at, end - at), nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(line.is_object()) << "not a JSON object: " << output.substr(at, std::min<std::size_t>(end - at, 200));
    if (line.is_object()) lines.push_back(std::move(line));
  }
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#ifdef __SANITIZE_ADDRESS__
// The queue must outlast three pollers that each fill a pipe. With the usual Linux pipe of 64 KiB,
// one holds fewer than 16 bodies of 4096 bytes, so three take fewer than 48 of the 60.
constexpr int kQueued = 60;
constexpr std::size_t kBodySize = 4096;
#else
// By the same sum a pipe holds fewer than 64 bodies of 1024 bytes, so three pollers take fewer
// than 192 of the 300.
constexpr int kQueued = 300;
constexpr std::size_t kBodySize = 1024;
#endif

// "m<i>" and a filling up to the body size, every body distinct.
std::string numbered_body(int i) {
  std::string body = "m";
  body += std::to_string(i) + " ";
  // One byte is kept back for the line feed. The filling letter repeats after 26 bodies, so it is
  // the number in front that keeps them apart: 0 and 26 are both filled with 'a' but begin "m0 "
  // and "m26 ".
  body.resize(kBodySize - 1, static_cast<char>('a' + i % 26));
  return body + "\n";
}

// The inbox is filled before any poller starts. Three pollers in turn are killed in the middle of
// a write and what reached their pipes is counted, then a last one drains the rest. The counts per
// body show loss and repetition.
TEST(Delivery, APollerKilledWhileWritingLosesNothingAndRepeatsAtMostThatMessage) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  for (int i = 0; i < kQueued; ++i) ASSERT_EQ(home.run({"deliver", "x", "s"}, numbered_body(i)).status.code(), 0);

  std::map<std::string, int> seen;  // body -> how often it was handed out whole
  constexpr int kKills = 3;
  for (int kill = 0; kill < kKills; ++kill) {
    // Its output goes into a pipe that nobody reads until the poller is stuck in a write.
    process::Child poller = home.pelk()
                                .args({"poll", "x", "--format", "jsonl"})
                                .stdin_mode(process::Stdio::Null)
                                .stdout_mode(process::Stdio::Piped)
                                .stderr_mode(process::Stdio::Null)
                                .spawn();
    // The read end has to stay open while the poller runs and after it is reaped. Closed early, it
    // would make the write fail instead of block, and the bytes already in the pipe would be gone.
    process::Fd out = *poller.take_stdout();
    // On Linux this file names the kernel function in which the process sleeps.
    const fs::path wchan = "/proc/" + std::to_string(poller.id()) + "/wchan";
    int stable_for = 0;
    bool stuck = eventually([&] {
      // Blocked in a write to the full pipe (the kernel function is pipe_write or anon_pipe_write)
      // with one message claimed, and still so a little later.
      std::ifstream in(wchan);
      std::string where((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bool blocked = contains(where, "pipe_write") && entry_names(home.perch("x") / "claimed").size() == 1;
      // Counts sightings in a row. One look that finds the poller elsewhere sets it back to 0, so
      // a write that blocks only for a moment does not pass for a full pipe.
      stable_for = blocked ? stable_for + 1 : 0;
      return stable_for >= 5;
    });
    ASSERT_TRUE(stuck) << "the poller never got stuck writing into its full output";
    // The poller is reaped before claimed/ is looked at, so it can no longer change anything
    // there, and its end of the pipe is closed, which lets the read below come to an end.
    poller.kill();
    poller.wait();
    // The message it was writing is still claimed: nothing has marked it done.
    EXPECT_EQ(entry_names(home.perch("x") / "claimed").size(), 1u);
    // The line that the kill cut short has no line feed, so jsonl() leaves it out and its message
    // is not counted as seen. It has to come from a later poller.
    for (const Json& line : jsonl(process::read_all_concurrently({out.get()}).at(0)))
      ++seen[line.at("body").get<std::string>()];
  }

  // The last poller is read; it first puts the dead poller's claim back.
  process::Output rest = home.run({"poll", "x", "--once", "--format", "jsonl"});
  EXPECT_EQ(rest.status.code(), 0) << rest.stderr_bytes;
  // The note speaks of one message although three pollers were killed, because each later poller
  // had already put back the claim of the one before it.
  EXPECT_TRUE(
      contains(rest.stderr_bytes, "1 message claimed by a poller that ended before writing it out whole went back"))
      << rest.stderr_bytes;
  for (const Json& line : jsonl(rest.stdout_bytes)) ++seen[line.at("body").get<std::string>()];

  int repeated = 0;
  for (int i = 0; i < kQueued; ++i) {
    auto it = seen.find(numbered_body(i));
    ASSERT_NE(it, seen.end()) << "message " << i << " was lost";
    EXPECT_LE(it->second, 2) << "message " << i;
    // Counts only the surplus: a message handed out once adds 0, one handed out twice adds 1.
    repeated += it->second - 1;
  }
  // All the queued bodies were found above, so an equal size means that nothing else was handed
  // out, such as a damaged body or two run together.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kQueued));
  EXPECT_LE(repeated, kKills) << "at most the message being written repeats, once per kill";
  EXPECT_TRUE(entry_names(home.perch("x") / "inbox").empty());
  EXPECT_TRUE(entry_names(home.perch("x") / "claimed").empty());
}

// One poller holds the perch throughout the first part. Others are turned away, list and setup
// report the holder, and after a kill the perch is free for the next one.
TEST(Delivery, OnePollerPerPerchTheSecondIsRefusedAndListSaysWhoListens) {
  PelkHome home;
  Poller first(start_poller(home, "x"));
  const std::string pid = std::to_string(first.child().id());
  // A deferred message does not wake the waiting poller, so it stays in the inbox. There it serves
  // as the pending count for list and as proof that a refused poller took nothing.
  ASSERT_EQ(home.run({"send", "x", "a", "--deferred"}, "later\n").status.code(), 0);

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"poll", "x"}, {"poll", "x", "--once"}, {"poll", "x", "--setup", "--once"}}) {
    process::Output second = home.run(args);
    // The number printed on failure tells the three forms apart: 2 for the plain poll, 3 with
    // --once, 4 with --setup as well.
    EXPECT_EQ(second.status.code(), 1) << args.size();
    EXPECT_TRUE(contains(second.stderr_bytes, "perch 'x' already has a poller (pid " + pid + ")"))
        << second.stderr_bytes;
    EXPECT_TRUE(contains(second.stderr_bytes, "--takeover")) << second.stderr_bytes;
    EXPECT_EQ(second.stdout_bytes, "");
  }
  EXPECT_EQ(entry_names(home.perch("x") / "inbox").size(), 1u) << "a refused poller takes nothing";

  process::Output verbose = home.run({"list", "--verbose"});
  // The blank after the pid is part of the match; without it pid 123 would also be found in 1234.
  EXPECT_TRUE(contains(verbose.stderr_bytes, "ACTIVE:x pending=1 deferred=1 listening=yes poller=" + pid + " "))
      << verbose.stderr_bytes;
  Json listed = Json::parse(home.run({"list", "--json"}).stdout_bytes);
  ASSERT_EQ(listed.at("perches").size(), 1u);
  // Refers into `listed`, which therefore has to stay alive as a named variable.
  const Json& x = listed["perches"][0];
  EXPECT_EQ(x.at("status"), "active");
  EXPECT_EQ(x.at("listening"), true);
  EXPECT_EQ(x.at("poller_pid"), first.child().id());
  EXPECT_EQ(x.at("pending"), 1);
  EXPECT_EQ(x.at("deferred"), 1);
  EXPECT_FALSE(x.contains("record")) << "the record only with --verbose";

  // setup is not refused, but says that the perch is being listened to.
  process::Output setup = home.run({"setup", "x"});
  EXPECT_EQ(setup.status.code(), 0);
  EXPECT_TRUE(contains(setup.stderr_bytes, "READY:x")) << setup.stderr_bytes;
  EXPECT_TRUE(contains(setup.stderr_bytes, "perch 'x' is being listened to: a poller (pid " + pid + ")"))
      << setup.stderr_bytes;

  first.child().kill();  // SIGKILL: nothing of it is left held
  ASSERT_TRUE(first.wait());
  Json after = Json::parse(home.run({"list", "--json", "--all"}).stdout_bytes);
  EXPECT_EQ(after["perches"][0].at("listening"), false);
  EXPECT_TRUE(after["perches"][0].at("poller_pid").is_null());
  // Exit 3 means that the poll got the perch and had nothing to hand out, since the deferred
  // message does not count. A refusal would have been exit 1.
  process::Output next = home.run({"poll", "x", "--timeout", "0"});
  EXPECT_EQ(next.status.code(), 3) << "a new poller gets the perch at once: " << next.stderr_bytes;
}

// The perch changes hands while messages are queued. The output of both pollers is then put
// together and compared with what was sent.
TEST(Delivery, TakeoverEndsTheRunningPollerBetweenMessagesAndLosesNothing) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  std::multiset<std::string> sent = send_concurrently(home, "x", 2, kQueued / 4);
  Poller first(home, {"poll", "x"});
  // The takeover starts only once the first poller has handed something out, so that it meets a
  // poller at work.
  ASSERT_TRUE(eventually([&] { return !messages_in(first.output().text()).empty(); }));
  Poller second(home, {"poll", "x", "--takeover"});
  std::optional<process::ExitStatus> ended = first.wait(30s);
  ASSERT_TRUE(ended) << "the first poller did not hand over";
  EXPECT_EQ(ended->code(), 0);
  // The result of this wait is not used. It gives the last lines on standard error time to arrive,
  // and the check below decides.
  first.errors().wait_for([](const std::string& text) { return contains(text, "poll ends"); });
  EXPECT_TRUE(contains(first.errors().text(), "handed over to pid " + std::to_string(second.child().id())))
      << first.errors().text();

  // Sent after the first poller has ended, so the second is sure to have messages of its own even
  // if the first had already emptied the inbox.
  std::multiset<std::string> more = send_concurrently(home, "x", 2, kQueued / 8);
  sent.insert(more.begin(), more.end());
  // It does not matter which poller handed a message out, but a message given by both counts
  // twice, as the result is compared as a multiset.
  auto handed_out = [&] {
    std::vector<std::string> all = messages_in(first.output().text());
    std::vector<std::string> rest = messages_in(second.output().text());
    all.insert(all.end(), rest.begin(), rest.end());
    return as_set(all);
  };
  // Waits by number only. A lost message lets this run out, while a repeated one may satisfy it
  // and is then caught by the comparison below.
  ASSERT_TRUE(eventually([&] { return handed_out().size() >= sent.size(); }));
  EXPECT_EQ(handed_out(), sent) << "each message exactly once across the two pollers";
  EXPECT_FALSE(messages_in(second.output().text()).empty());
  EXPECT_TRUE(contains(second.errors().text(), "asking the poller of 'x'")) << second.errors().text();
  // Started without --once or --timeout, this poller goes on waiting for messages until it is told
  // to end.
  second.terminate();
  ASSERT_TRUE(second.wait());
}

TEST(Delivery, JsonlOutputSplitsBackIntoTheMessagesThatWereSent) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  // These are bodies that plain output could blur: a forged reply line, nothing at all, a lone
  // line feed, text with and without a final line feed, a NUL and UTF-8. The length 10 is given
  // because a string built from the bare literal would end at the NUL after three characters.
  const std::vector<std::string> bodies = {
      "a\n__REPLY_TO__:evil\nb\n", "", "\n", "no final line feed", "final line feed\n", std::string("nul\0inside", 10),
      "caf\xc3\xa9 \xe2\x9c\x93",
  };
  for (const std::string& body : bodies) ASSERT_EQ(home.run({"deliver", "x", "s"}, body).status.code(), 0);
  // These bytes are not valid UTF-8, so a JSON string cannot carry them as they are. The length is
  // given again because of the zero byte.
  const std::string binary("\xff\xfe\x00\x80", 4);
  ASSERT_EQ(home.run({"send", "x", "d", "--deferred"}, binary).status.code(), 0);
  ASSERT_EQ(home.run({"send", "x", "t"}, "last").status.code(), 0);

  process::Output polled = home.run({"poll", "x", "--once", "--format", "jsonl"});
  ASSERT_EQ(polled.status.code(), 0) << polled.stderr_bytes;
  std::vector<Json> lines = jsonl(polled.stdout_bytes);
  // Seven bodies, the deferred one and the last one make nine lines, in the order of sending.
  ASSERT_EQ(lines.size(), bodies.size() + 2);
  std::vector<std::string> kept = entry_names(home.perch("x") / "read");
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(lines[i].at("body"), bodies[i]) << i;
    EXPECT_EQ(lines[i].at("from"), "s");
    EXPECT_EQ(lines[i].at("deferred"), false);
    EXPECT_TRUE(lines[i].at("time").is_string());
    // The id is the file name in read/ without ".msg", so a reader of the output can find the kept
    // message.
    const std::string id = lines[i].at("id");
    EXPECT_EQ(std::count(kept.begin(), kept.end(), id + ".msg"), 1) << "the id names the message: " << id;
  }
  const Json& deferred = lines[bodies.size()];
  EXPECT_EQ(deferred.at("deferred"), true);
  EXPECT_FALSE(deferred.contains("body"));
  // Base64 of the four bytes: ff fe 00 gives "//4A", and the single 80 left over gives "gA==".
  EXPECT_EQ(deferred.at("body_base64"), "//4AgA==");
  EXPECT_EQ(lines.back().at("body"), "last");

  // The default output stays as it was.
  ASSERT_EQ(home.run({"deliver", "x", "s"}, "plain").status.code(), 0);
  // The body was sent without a line feed, and the text format ends it with one.
  EXPECT_EQ(home.run({"poll", "x", "--once"}).stdout_bytes, "__REPLY_TO__:s\nplain\n");
  EXPECT_EQ(home.run({"poll", "x", "--format", "xml"}).status.code(), 2);
}

// A message is sent only after the line of the one before has been seen, so output held back in a
// buffer would make the wait fail instead of coming out later with the rest.
TEST(Delivery, JsonlLinesComeAsTheMessagesArrive) {
  PelkHome home;
  Poller poller(start_poller(home, "x", {"--format", "jsonl"}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(home.run({"send", "x", "s"}, std::string("n").append(std::to_string(i))).status.code(), 0);
    // The whole text so far is parsed anew on each look, and lines still being written are not
    // counted. After message i there must be i + 1 lines.
    ASSERT_TRUE(poller.output().wait_for([i](const std::string& text) {
      return jsonl(text).size() == static_cast<std::size_t>(i + 1);
    })) << "line "
        << i << " was not flushed: " << poller.output().text();
  }
}

TEST(Delivery, TimeoutEndsAPollWithNothingToHandOutWithExitThree) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  process::Output empty = home.run({"poll", "x", "--timeout", "0.2"});
  EXPECT_EQ(empty.status.code(), 3);
  EXPECT_TRUE(contains(empty.stderr_bytes, "nothing was handed out at 'x' for 0.2 s")) << empty.stderr_bytes;
  EXPECT_EQ(empty.stdout_bytes, "");

  ASSERT_EQ(home.run({"send", "x", "a", "--deferred"}, "waits\n").status.code(), 0);
  // With a timeout of 0 the poll looks once and ends. The deferred message is there, but does not
  // count as something to hand out.
  process::Output deferred_only = home.run({"poll", "x", "--once", "--timeout", "0"});
  EXPECT_EQ(deferred_only.status.code(), 3) << "a deferred message wakes nobody";
  EXPECT_EQ(entry_names(home.perch("x") / "inbox").size(), 1u);

  ASSERT_EQ(home.run({"send", "x", "b"}, "now\n").status.code(), 0);
  // The plain message wakes the poll and the deferred one goes out with it, in the order of
  // sending. The 30 s are only an upper limit, as --once ends the poll after the hand-out.
  process::Output got = home.run({"poll", "x", "--once", "--timeout", "30"});
  EXPECT_EQ(got.status.code(), 0);
  EXPECT_EQ(messages_in(got.stdout_bytes), (std::vector<std::string>{"a:waits", "b:now"}));

  // Without --once the timeout counts from the last hand-out, and ends the poll the same way.
  Poller poller(home, {"poll", "x", "--timeout", "0.5"});
  ASSERT_EQ(home.run({"send", "x", "c"}, "one\n").status.code(), 0);
  std::optional<process::ExitStatus> status = poller.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 3);
  // The condition never holds, so this is not a wait for a certain text. It gives the rest of the
  // output time to arrive before it is compared.
  poller.output().wait_for([](const std::string&) { return false; });
  EXPECT_EQ(messages_in(poller.output().text()), std::vector<std::string>{"c:one"});

  // Exit 2 stands for wrong usage, unlike the 3 of a timeout that ran out. The words inf and nan
  // are tried because common number parsers accept them.
  EXPECT_EQ(home.run({"poll", "x", "--timeout", "-1"}).status.code(), 2);
  EXPECT_EQ(home.run({"poll", "x", "--timeout", "soon"}).status.code(), 2);
  EXPECT_EQ(home.run({"poll", "x", "--timeout", "inf"}).status.code(), 2);
  EXPECT_EQ(home.run({"poll", "x", "--timeout", "nan"}).status.code(), 2);
}

// Sending succeeds in all these cases and only the notes differ. They depend on whether the perch
// is stopped, whether the sender has a perch and whether somebody listens.
TEST(Delivery, SendingToAStoppedPerchOrWithoutAPerchDeliversWithANote) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  ASSERT_EQ(home.run({"setup", "me"}).status.code(), 0);
  ASSERT_EQ(home.run({"stop", "x"}).status.code(), 0);
  for (std::string command : {"send", "deliver"}) {
    process::Output out = home.run({command, "x", "me"}, "kept\n");
    EXPECT_EQ(out.status.code(), 0) << command;
    EXPECT_TRUE(contains(out.stderr_bytes, "SENT:x")) << out.stderr_bytes;
    EXPECT_TRUE(contains(out.stderr_bytes, "perch 'x' is stopped; the message waits in its inbox")) << out.stderr_bytes;
    // The sender "me" has a perch that was not stopped, so only the note about the receiver may
    // appear.
    EXPECT_FALSE(contains(out.stderr_bytes, "has no perch")) << out.stderr_bytes;
  }
  EXPECT_EQ(entry_names(home.perch("x") / "inbox").size(), 2u);

  // Setting the perch up again ends the stopped state, which leaves the missing perch of the
  // sender as the matter to report.
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  process::Output stranger = home.run({"send", "x", "nobody"}, "hello\n");
  EXPECT_EQ(stranger.status.code(), 0);
  EXPECT_TRUE(contains(stranger.stderr_bytes, "SENT:x")) << stranger.stderr_bytes;
  EXPECT_TRUE(contains(stranger.stderr_bytes, "the sender 'nobody' has no perch")) << stranger.stderr_bytes;
  EXPECT_FALSE(contains(stranger.stderr_bytes, "stopped")) << stranger.stderr_bytes;

  process::Output unheard = home.run({"send", "x", "me"}, "hello\n");
  // The whole text is compared, so a second note beside this one would fail the test.
  EXPECT_EQ(unheard.stderr_bytes,
            "SENT:x\npelk: nobody listens at 'x' now (no pelk watch or poll runs there); the message waits in its "
            "inbox until it is read\n");
  process::Child watcher =
      home.pelk().args({"watch", "x"}).stdout_mode(process::Stdio::Null).stderr_mode(process::Stdio::Null).spawn();
  // Waits until list shows the watcher, with up to 500 looks 10 ms apart. If it never shows, the
  // loop simply ends, and the exact comparison further down fails because of the note about nobody
  // listening.
  for (int i = 0; i < 500 && !contains(home.run({"list", "-v"}).stderr_bytes, "watcher="); ++i) ::usleep(10000);
  process::Output quiet = home.run({"send", "x", "me"}, "hello\n");
  watcher.kill();
  watcher.wait();
  EXPECT_EQ(quiet.stderr_bytes, "SENT:x\n") << "nothing to note";
}

// A reader takes the messages a watch told of into claimed/ and, once it has written them out,
// into read/; what arrives while it holds them is told as soon as it is done, not at the next
// rescan half a minute later.
TEST(Delivery, AWatchTellsOfWhatCameWhileAReaderHeldTheMessagesItToldOf) {
  PelkHome home;
  Poller watch(home, {"watch", "x", "--setup"});
  // The message is sent only after READY, so that the watch is at work when it arrives.
  ASSERT_TRUE(watch.errors().wait_for([](const std::string& text) { return contains(text, "READY:x"); }));
  ASSERT_EQ(home.run({"send", "x", "me"}, "first\n").status.code(), 0);
  ASSERT_TRUE(watch.output().wait_for([](const std::string& text) { return contains(text, "\n"); }, 10s));

  const fs::path perch = home.perch("x");
  // The message is still in the inbox after the watch has told of it, since a watch takes nothing.
  // Its file name is needed to play the reader by hand.
  const std::vector<std::string> told = entry_names(perch / "inbox");
  ASSERT_EQ(told.size(), 1u);
  fs::rename(perch / "inbox" / told[0], perch / "claimed" / told[0]);  // as pelk read claims it
  ASSERT_EQ(home.run({"send", "x", "me"}, "second\n").status.code(), 0);
  // Gives the watch time to notice the second message while the first is still claimed, which is
  // the state under test.
  std::this_thread::sleep_for(200ms);
  fs::rename(perch / "claimed" / told[0], perch / "read" / told[0]);  // written out whole
  // The clock starts when the reader is done, because from then on the second message is due to be
  // told.
  const auto done = std::chrono::steady_clock::now();
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_TRUE(watch.output().wait_for([&](const std::string& text) { return lines(text) == 2; }, 5s))
      << watch.output().text();
  // The wait above allows 5 s so that a late line still shows up in the output. This tighter limit
  // tells a prompt line from one that came with a rescan.
  EXPECT_LT(std::chrono::steady_clock::now() - done, 2s) << "told of the second message only at a rescan";
  EXPECT_EQ(lines(watch.output().text()), 2);
  watch.terminate();
  EXPECT_TRUE(watch.wait());
}

TEST(Delivery, AStateRootThatIsAFileFailsEveryCommandAndNoHook) {
  PelkHome home;
  const fs::path root = home.root();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the first command runs.
  std::ofstream(root) << "not a directory";
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "--json"},
      {"list", "--all", "--verbose"},
      {"doctor"},
      {"doctor", "--fix"},
      {"setup", "x"},
      {"stop", "x"},
      {"stop", "--all"},
      {"send", "x", "s"},
      {"deliver", "x", "s"},
      {"reply", "x", "s"},
      {"poll", "x", "--once"},
      {"poll", "x", "--setup"},
      {"reboot", "x"},
      {"live", "commune", "x"},
  };
  for (const std::vector<std::string>& args : commands) {
    process::Output out = home.run(args, "body\n");
    // Names the failing command by its first two words, for example "list --json".
    std::string line = args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(out.status.code(), 1) << line << ": " << out.stderr_bytes;
    EXPECT_TRUE(contains(out.stderr_bytes, "the state root " + root.string() + " (from QEV_HOME) is not a directory"))
        << line << ": " << out.stderr_bytes;
    EXPECT_EQ(out.stdout_bytes, "") << line;
  }
  // The hooks name the same trouble on standard error but exit 0, where the commands above exit 1.
  for (std::string hook : {"session-resume", "cleanup-session", "hook-subagent-start"}) {
    process::Output out = home.pelk().args({hook}).env("PELK_PARENT_ID", "x").input(R"({"session_id":"s1"})").output();
    EXPECT_EQ(out.status.code(), 0) << hook << ": " << out.stderr_bytes;
    EXPECT_TRUE(contains(out.stderr_bytes, "is not a directory")) << hook << ": " << out.stderr_bytes;
  }
  EXPECT_EQ(testkit::read_file(root), "not a directory") << "left as it was";
}

TEST(Delivery, DoctorFindsAndReturnsMessagesADeadPollerHadClaimed) {
  PelkHome home;
  ASSERT_EQ(home.run({"setup", "x"}).status.code(), 0);
  ASSERT_EQ(home.run({"deliver", "x", "s"}, "claimed, never written\n").status.code(), 0);
  // What a poller killed in the middle of a write leaves: the message in claimed/, no lock held.
  std::vector<std::string> pending = entry_names(home.perch("x") / "inbox");
  ASSERT_EQ(pending.size(), 1u);
  // Does no harm if the directory is there already: the call then returns false without an error.
  fs::create_directory(home.perch("x") / "claimed");
  fs::rename(home.perch("x") / "inbox" / pending[0], home.perch("x") / "claimed" / pending[0]);

  process::Output report = home.run({"doctor"});
  // Plain doctor exits 1 when it finds something and leaves it in place. With --fix it exits 0
  // once the message is back.
  EXPECT_EQ(report.status.code(), 1);
  EXPECT_TRUE(contains(report.stderr_bytes, "messages stranded in claimed/: 1")) << report.stderr_bytes;
  EXPECT_TRUE(contains(report.stderr_bytes, "x: 1 message claimed by a poller that ended")) << report.stderr_bytes;
  EXPECT_EQ(entry_names(home.perch("x") / "claimed").size(), 1u) << "the report changes nothing";

  process::Output fixed = home.run({"doctor", "--fix"});
  EXPECT_EQ(fixed.status.code(), 0) << fixed.stderr_bytes;
  EXPECT_TRUE(contains(fixed.stderr_bytes, "returned 1 message to the inbox of x")) << fixed.stderr_bytes;
  EXPECT_EQ(entry_names(home.perch("x") / "inbox"), pending) << "back under its own name";
  // Shows that the returned message can be handed out again with its sender and body intact.
  EXPECT_EQ(home.run({"poll", "x", "--once"}).stdout_bytes, "__REPLY_TO__:s\nclaimed, never written\n");
}

}  // namespace
