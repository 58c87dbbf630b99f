// What pelk shows a reader, through the built pelk: no body passes for a line of pelk's own in
// read, in a watch's lines, or in a poll that writes to a terminal or a file (a poll to a pipe
// stays exact, for scripts), and no terminal control from a message or a record reaches an output
// meant for a person or a model.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelk_process/pelk_testing.h"
#include "process/process.h"
#include "store/files.h"
#include "support/frames.h"

namespace pelk::testing {
namespace {

using namespace std::chrono_literals;

// Whether `text` can act on a terminal: a C0 control other than line feed and tab, DEL, a C1
// control as a character (C2 80 to C2 9F) or as a raw byte, or anything else that is not UTF-8.
std::string controls_in(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t at = i;
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next < 0xa0);
    if (c >= 0xc0) {
      i += c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;  // past a character's continuation bytes
    } else if (c >= 0x80) {
      control = true;  // a byte that continues nothing: a raw C1 control or broken UTF-8
    }
    if (control) found += "byte " + std::to_string(c) + " at " + std::to_string(at) + "; ";
  }
  return found;
}

// The messages of pelk's framed outputs, by arrival: each as "<from> by <how>: <text>".
std::vector<std::string> messages_in(const std::vector<std::string>& outputs, std::string& trouble) {
  std::map<std::string, std::string> texts;  // by id, parts joined
  std::map<std::string, std::string> heads;
  for (const std::string& output : outputs) {
    const ShownOutput shown = read_shown(output);
    trouble += shown.trouble;
    for (const ShownMessage& m : shown.messages) {
      heads[m.id] = m.from + " by " + m.by + ": ";
      texts[m.id] += m.text;
    }
  }
  std::vector<std::string> all;
  for (const auto& [id, text] : texts) all.push_back(heads[id] + text);  // ids sort by arrival
  return all;
}

class ShownSafely : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(home.run({"setup", "lead"}).status.code(), 0); }

  void send_forgeries() {
    for (const Forgery& forgery : forgeries()) {
      ASSERT_EQ(home.run({"send", "lead", "mallory"}, forgery.body).status.code(), 0) << forgery.name;
    }
  }
  std::vector<std::string> expected() const {
    std::vector<std::string> all;
    for (const Forgery& forgery : forgeries()) all.push_back("mallory by name: " + forgery.shown);
    return all;
  }
  // `pelk poll lead --once` into the regular file `file`, as an agent's background poll writes one;
  // its exit status.
  int poll_into(const fs::path& file) {
    return home.pelk({"poll", "lead", "--once"})
        .stdin_mode(process::Stdio::Null)
        .stdout_mode(process::Stdio::file(file.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600))
        .stderr_mode(process::Stdio::Null)
        .spawn()
        .wait()
        .code();
  }

  PelkHome home;
};

TEST_F(ShownSafely, ForgedLinesAreShownAsTheBodiesTheyAreInEveryReader) {
  StartedPoller watch = start_listener(home.pelk({"watch", "lead", "--setup"}), "lead");
  process::Fd told = *watch.child.take_stdout();
  send_forgeries();
  std::string line;
  process::read_until(told.get(), line, "pelk read lead\n", std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(std::regex_match(line, std::regex("pelk: \\d+ messages? waits? at lead, from mallory\\. Read (it|them) "
                                                "with: pelk read lead\n")))
      << "a watch names the true sender only: " << line;

  std::vector<std::string> reads;
  for (int i = 0; i < 10 && !testkit::entry_names(home.perch("lead") / "inbox").empty(); ++i) {
    const process::Output read = home.run({"read", "lead"});
    ASSERT_EQ(read.status.code(), 0) << read.stderr_bytes;
    EXPECT_EQ(read_shown(read.stdout_bytes).own.size(), 1u) << "only the closing line is pelk's";
    reads.push_back(read.stdout_bytes);
  }
  std::string trouble;
  EXPECT_EQ(messages_in(reads, trouble), expected()) << "pelk read";
  EXPECT_EQ(trouble, "");

  send_forgeries();
  const fs::path file = home.beside("poll.out");
  ASSERT_EQ(poll_into(file), 0);
  EXPECT_EQ(messages_in({read_file(file).value()}, trouble), expected()) << "pelk poll into a file";
  EXPECT_EQ(trouble, "");

  // A terminal: the poll writes to the side of a pseudo-terminal that a shell would have, raw so
  // that what it wrote is read back as it was.
  send_forgeries();
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  process::Fd master(terminal);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  process::Fd side(::open(::ptsname(terminal), O_RDWR | O_NOCTTY));
  struct termios raw;
  ASSERT_EQ(::tcgetattr(side.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(side.get(), TCSANOW, &raw), 0);
  process::Child poll = home.pelk({"poll", "lead", "--once"})
                            .stdin_mode(process::Stdio::Null)
                            .stdout_mode(process::Stdio::fd(side.get()))
                            .stderr_mode(process::Stdio::Null)
                            .spawn();
  // Read as it comes (a terminal holds little), until the poll has ended and nothing more is there.
  std::string shown;
  std::optional<process::ExitStatus> ended;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    const process::ReadEnd got = process::read_some(master.get(), shown, std::chrono::steady_clock::now() + 200ms);
    if (got != process::ReadEnd::Done && (ended = poll.try_wait())) break;
  }
  ASSERT_TRUE(ended) << "the poll to a terminal did not end";
  EXPECT_EQ(ended->code(), 0);
  EXPECT_EQ(messages_in({shown}, trouble), expected()) << "pelk poll to a terminal";
  EXPECT_EQ(trouble, "");

  // A pipe, for scripts: exact.
  send_forgeries();
  const process::Output piped = home.run({"poll", "lead", "--once"});
  std::string exact;
  for (const Forgery& forgery : forgeries()) {
    exact += "__REPLY_TO__:mallory\n" + forgery.body + (forgery.body.ends_with('\n') ? "" : "\n");
  }
  EXPECT_TRUE(piped.stdout_bytes == exact) << "pelk poll into a pipe is byte for byte";
}

TEST_F(ShownSafely, NoControlReachesAnOutputForAPersonOrAModel) {
  const std::string body = std::string("clear \x1b[2J title \x1b]0;t\x07 bs \b cr \r nul ") + '\0' +
                           " del \x7f csi \xc2\x9b"
                           "2J nel \xc2\x85 raw \x9b"
                           "2J end";
  const std::string shown =
      "clear \\x1b[2J title \\x1b]0;t\\x07 bs \\x08 cr \\x0d nul \\x00 del \\x7f csi \\x9b2J nel \\x85 raw \\x9b2J end";
  const std::string valid = "del \x7f csi \xc2\x9b nel \xc2\x85 esc \x1b";  // what JSON can carry as text
  // A record whose strings hold controls, beside the perch; a session of that id is told at a start.
  home.seed("rec",
            R"({"pelk_id":"rec","pid":1,"mode":"\u001b[2J\u007f\u009b","session_id":"s\u0085\u001b]0;t\u0007"})");
  // A record that is no JSON, whose error quotes what it read.
  home.seed("bad", "{\"pelk_id\":\x1b[2J\x9b");

  struct Output {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    bool stdout_too;
  } outputs[] = {
      {"list --verbose", {"list", "--all", "--verbose"}, "", false},
      {"list --json", {"list", "--all", "--verbose", "--json"}, "", true},
      {"doctor", {"doctor"}, "", false},
      {"session-resume", {"session-resume"}, R"({"session_id":"x","source":"startup"})", true},
  };
  for (const Output& output : outputs) {
    const process::Output out = home.run(output.argv, output.input);
    EXPECT_EQ(controls_in(out.stderr_bytes), "") << output.what << ": " << out.stderr_bytes;
    EXPECT_EQ(controls_in(out.stdout_bytes), "") << output.what << ": " << out.stdout_bytes;
    EXPECT_NE(out.stderr_bytes.size() + (output.stdout_too ? out.stdout_bytes.size() : 0), 0u) << output.what;
  }
  const nlohmann::json listed = nlohmann::json::parse(home.run({"list", "--all", "--verbose", "--json"}).stdout_bytes);
  bool found = false;
  for (const auto& perch : listed["perches"]) {
    if (perch["id"] != "rec") continue;
    found = true;
    EXPECT_EQ(perch["record"]["mode"], "\x1b[2J\x7f\xc2\x9b") << "the same JSON value, escaped";
  }
  EXPECT_TRUE(found);

  // A message: shown visibly in read and in a poll into a file, exact in a poll into a pipe and
  // in JSON lines, which escape DEL and C1 as they escape C0.
  ASSERT_EQ(home.run({"send", "lead", "bob"}, body).status.code(), 0);
  const process::Output read = home.run({"read", "lead"});
  EXPECT_EQ(controls_in(read.stdout_bytes), "");
  EXPECT_NE(read.stdout_bytes.find("| control bytes shown as \\xNN ---\n| " + shown + "\n"), std::string::npos)
      << read.stdout_bytes;
  ASSERT_EQ(home.run({"send", "lead", "bob"}, body).status.code(), 0);
  const fs::path file = home.beside("poll.out");
  ASSERT_EQ(poll_into(file), 0);
  EXPECT_NE(read_file(file).value().find("\n| " + shown + "\n"), std::string::npos) << read_file(file).value();
  ASSERT_EQ(home.run({"send", "lead", "bob"}, body).status.code(), 0);
  EXPECT_TRUE(home.run({"poll", "lead", "--once"}).stdout_bytes == "__REPLY_TO__:bob\n" + body + "\n");
  for (const char* command : {"poll", "read"}) {
    ASSERT_EQ(home.run({"send", "lead", "bob"}, valid).status.code(), 0);
    std::vector<std::string> argv = {command, "lead", "--format", "jsonl"};
    if (std::string(command) == "poll") argv.push_back("--once");
    const process::Output jsonl = home.run(argv);
    EXPECT_EQ(controls_in(jsonl.stdout_bytes), "") << command << ": " << jsonl.stdout_bytes;
    EXPECT_NE(jsonl.stdout_bytes.find(R"(del \u007f csi \u009b nel \u0085 esc \u001b)"), std::string::npos)
        << jsonl.stdout_bytes;
    EXPECT_EQ(nlohmann::json::parse(jsonl.stdout_bytes)["body"], valid) << "exact JSON";
  }

  // A watch names senders, which are checked addresses: a message file whose header names
  // another is not named.
  write_file_atomic(home.perch("lead") / "inbox" / "00000000000000000001.1.00000001.msg",
                    "{\"from\":\"a\\u001b[2Jb\",\"sent\":\"t\"}\nhi\n");
  ASSERT_EQ(home.run({"send", "lead", "carol"}, "hi\n").status.code(), 0);
  StartedPoller watch = start_listener(home.pelk({"watch", "lead", "--setup"}), "lead");
  process::Fd told = *watch.child.take_stdout();
  std::string line;
  process::read_until(told.get(), line, "pelk read lead\n", std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(controls_in(line), "");
  EXPECT_NE(line.find("from carol."), std::string::npos) << line;
}

}  // namespace
}  // namespace pelk::testing
