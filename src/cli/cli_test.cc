// Command lines run in-process through the whole command layer, with the three standard streams
// pointed at files: what each command received shows in what it did to the store.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/paths.h"
#include "bridge/status.h"
#include "cli/app.h"
#include "cli/context.h"
#include "live/project.h"
#include "live/psyche.h"
#include "live/runner_state.h"
#include "store/files.h"
#include "store/inbox.h"
#include "store/listener_lock.h"
#include "store/outbox.h"
#include "store/perch.h"
#include "store/session.h"
#include "support/received.h"
#include "support/store/store_testing.h"

namespace pelk::cli {
namespace {

using testing::Received;

// What one command line left behind. The -1 is none of the statuses that pelk's help lists, so a
// Result that was never filled in fails a check of its exit status.
struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

// The part of the failure text that stays the same when the caller's own perch cannot be resolved.
// The advice after it differs from command to command, so the tests look for that separately.
constexpr const char* kUnresolved = "Could not determine your perch";

// GoogleTest makes a new fixture for each test, so tests share no store. The cases inside one test
// do share it, and environment_ as well, which is why the loops below clear the root and set the
// session again before each case.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream files lie beside the state root and not in it, so removing the root between two
    // cases leaves them in place.
    fs::create_directory(io());
    // Names the temporary root outright, so the commands work there and not in the state of the
    // user who runs the tests.
    environment_.qev_home = root().string();
  }

  fs::path root() const { return temp_.root(); }
  fs::path io() const { return dir_ / "io"; }
  Store store() const { return temp_.store(); }

  // `pelk <args>` with `input` on standard input; as `main` runs it when `as_main`, the direct
  // send path first, and then `direct` tells whether that path took the line.
  Result pelk(const std::vector<std::string>& args, std::string_view input = "", bool as_main = false,
              bool* direct = nullptr) {
    // Written before the streams are opened, since the command reads its input from this file.
    write_file_atomic(io() / "in", input);
    const char* files[3] = {"in", "out", "err"};
    // Declared before the Context that is given their numbers, so they are closed after it is
    // gone.
    UniqueFd streams[3];
    for (int fd = 0; fd < 3; ++fd) {
      // The two outputs are truncated on each call. A test runs many command lines over the same
      // files, and text left from a longer earlier output would otherwise show up in a later
      // Result.
      streams[fd] = open_file(io() / files[fd], fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC);
    }
    Context context(environment_, {streams[0].get(), streams[1].get(), streams[2].get()});
    std::vector<std::string> words = {"pelk"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings in `words`, so nothing may be added to `words` from
    // here on: a reallocation would leave them dangling.
    for (std::string& word : words) argv.push_back(word.data());
    // argv ends in a null pointer, as it does for main. argc is taken from `words` and so does not
    // count it.
    argv.push_back(nullptr);
    Result result;
    const int argc = static_cast<int>(words.size());
    // Without as_main the direct path is not tried at all, and the line goes to the parser even if
    // the direct path would have taken it.
    std::optional<int> sent = as_main ? run_send_directly(context, argc, argv.data()) : std::nullopt;
    if (direct) *direct = sent.has_value();
    // An empty optional means that the direct path left the line alone, so run() gets it with the
    // standard input still to be read.
    result.exit = sent ? *sent : pelk::cli::run(context, argc, argv.data());
    result.out = read_file(io() / "out").value_or("");
    result.err = read_file(io() / "err").value_or("");
    return result;
  }

  // Registers the perch to the test's own process, which is alive for as long as the test runs.
  void perch(const std::string& id) { store().setup(id, ::getpid(), ""); }
  // Both writes the session's file and makes it the caller's session. After two calls both files
  // exist but the environment names the second, so the first serves as a decoy that must not be
  // picked.
  void session(const std::string& session_id, const std::string& perch_id) {
    write_session_file(store().root(), session_id, perch_id);
    environment_.session_id = session_id;
  }

  // Pending messages of a perch, as the store reads them.
  std::vector<Received> inbox(const std::string& id) const {
    // A perch that does not exist gives an empty list, the same as one with no messages; a test
    // that must tell them apart has to look the perch up itself.
    std::vector<Received> messages;
    std::optional<Perch> found = store().find(id);
    if (!found) return messages;
    Inbox box(found->paths);
    for (const PendingMessage& pending : box.pending()) {
      pelk::Message message = read_message(found->paths.inbox() / pending.name);
      messages.push_back(
          {fs::path(pending.name).stem(), message.header.from, message.header.sent, message.body, pending.deferred});
    }
    return messages;
  }

  // Sums over the perches that the store lists, so a message that went to the wrong perch is
  // counted too. Together with a check of the right inbox, a total of 1 shows that nothing went
  // elsewhere.
  std::size_t all_messages() const {
    std::size_t n = 0;
    for (const Perch& p : store().all()) n += inbox(p.id).size();
    return n;
  }

  // Every path below the test directory with its content, the captured streams left out.
  std::map<std::string, std::string> snapshot() const {
    // Comparing two of these maps shows a file added, removed or changed. Directories are entered
    // as "<dir>", so one that is created or removed shows even when it is empty.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      // Skips what lies directly in the stream directory, because running pelk rewrites those
      // files in any case.
      if (entry.path().parent_path() == io()) continue;
      files[entry.path().string()] = entry.is_regular_file() ? *read_file(entry.path()) : "<dir>";
    }
    return files;
  }

  // Must stay above dir_, which is initialized from it: members are initialized in the order in
  // which they are declared.
  testing::TempStore temp_;
  const fs::path dir_ = temp_.dir();
  Environment environment_;
};

// Looks for both spellings, so that neither a capitalized usage line nor one in lower case slips
// through. `line` is there to label a failure.
void expect_no_usage_text(const Result& result, const std::string& line) {
  EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << line << "\n" << result.err;
  EXPECT_EQ(result.err.find("usage:"), std::string::npos) << line << "\n" << result.err;
}

// A label for failure messages. Words are joined by single spaces without quoting, so an argument
// that holds a space cannot be told from two.
std::string joined(const std::vector<std::string>& args) {
  std::string line = "pelk";
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

// Pins down how the words after the command are read. For signoff a first word of true or false is
// the flag, and the next one is the self id even if it reads like a flag: "signoff true false"
// signs off the perch named "false" with keep_context=true. A single other word is the id, and the
// flag is then true. With no id, the session decides, which gives "me". Names of other commands,
// such as setup, are plain ids here.
TEST_F(CliTest, LiveCommandLinesReachTheRightPsyche) {
  struct Case {
    std::vector<std::string> args;
    // Where the input holds a zero byte its length is given. The 6 bytes of that input behind the
    // 10 of "[COMMUNE]\n" make the 16 that are expected in the body.
    std::string input;
    std::string self;  // sender, and the Psyche "<self>-psyche" that must get the one message
    std::string body;
    std::string marker;
  } cases[] = {
      {{"live", "commune"}, "hi\n", "me", "[COMMUNE]\nhi\n", "COMMUNED:me-psyche"},
      {{"live", "commune", "hello"}, "world", "hello", "[COMMUNE]\nworld", "COMMUNED:hello-psyche"},
      {{"live", "commune", "signoff"}, "", "signoff", "[COMMUNE]\n", "COMMUNED:signoff-psyche"},
      {{"live", "commune"},
       std::string("a\0b\xff\n\n", 6),
       "me",
       std::string("[COMMUNE]\na\0b\xff\n\n", 16),
       "COMMUNED:me-psyche"},
      {{"live", "signoff"}, "", "me", "[INIT_SIGNOFF] keep_context=true\n", "SIGNOFF_SENT:me-psyche"},
      {{"live", "signoff", "true"}, "", "me", "[INIT_SIGNOFF] keep_context=true\n", "SIGNOFF_SENT:me-psyche"},
      {{"live", "signoff", "false"}, "", "me", "[INIT_SIGNOFF] keep_context=false\n", "SIGNOFF_SENT:me-psyche"},
      {{"live", "signoff", "x"}, "", "x", "[INIT_SIGNOFF] keep_context=true\n", "SIGNOFF_SENT:x-psyche"},
      {{"live", "signoff", "false", "x"}, "", "x", "[INIT_SIGNOFF] keep_context=false\n", "SIGNOFF_SENT:x-psyche"},
      {{"live", "signoff", "true", "false"},
       "",
       "false",
       "[INIT_SIGNOFF] keep_context=true\n",
       "SIGNOFF_SENT:false-psyche"},
      {{"live", "signoff", "false", "setup"},
       "",
       "setup",
       "[INIT_SIGNOFF] keep_context=false\n",
       "SIGNOFF_SENT:setup-psyche"},
      {{"live", "signoff", "false", "--", "x"},
       "",
       "x",
       "[INIT_SIGNOFF] keep_context=false\n",
       "SIGNOFF_SENT:x-psyche"},
      {{"live", "commune", "--", "hello"}, "", "hello", "[COMMUNE]\n", "COMMUNED:hello-psyche"},
  };
  for (const Case& c : cases) {
    const std::string line = joined(c.args);
    // Messages of the case before would otherwise still be in the inboxes and spoil the counts
    // below.
    fs::remove_all(root());
    // Creates the target of each case and also "other" with its Psyche, which none of the cases
    // names, so that a message sent on behalf of the wrong session has somewhere to land and be
    // noticed.
    for (const char* id : {"me", "other", "me-psyche", "other-psyche", "hello-psyche", "signoff-psyche", "x-psyche",
                           "false-psyche", "setup-psyche"}) {
      perch(id);
    }
    // The order matters: the second call leaves "s", and so "me", as the caller's session, while
    // the file of "s-other" stays behind.
    session("s-other", "other");
    session("s", "me");

    Result result = pelk(c.args, c.input);
    EXPECT_EQ(result.exit, 0) << line << "\n" << result.err;
    EXPECT_NE(result.err.find(c.marker), std::string::npos) << line << "\n" << result.err;
    expect_no_usage_text(result, line);
    std::vector<Received> got = inbox(c.self + "-psyche");
    // Ends the test here if there is no message, since the lines below read got[0].
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0].from, c.self) << line;
    EXPECT_EQ(got[0].body, c.body) << line;
    EXPECT_FALSE(got[0].deferred) << line;
    // Counts all inboxes, so a second copy or a message to a decoy fails the case.
    EXPECT_EQ(all_messages(), 1u) << line;
  }
}

// Two exit statuses are told apart here: 2 for a line that is wrong in itself (too many words, an
// unknown option, an id that is not valid) and 1 for a line that is well formed but cannot be
// carried out now. The self id of 58 letters belongs to the second kind: with the 7 characters of
// "-psyche" it would need a perch name of 65, which is refused as too long.
TEST_F(CliTest, FailuresAreCleanAndNeverShowUsageText) {
  struct Case {
    std::vector<std::string> args;
    bool with_session;  // session "s" names the perch "me", which has no Psyche
    // After "--" a word that starts with a dash is still refused as an option, as the "-x" case
    // shows, so "--" is no way to pass such an id.
    int exit;
    std::vector<std::string> err;  // texts that standard error must contain
  } cases[] = {
      {{"reboot"}, false, 1, {kUnresolved, "pelk reboot <id>"}},
      {{"live", "commune"}, false, 1, {kUnresolved, "pelk live commune <self_id>"}},
      {{"live", "psyche-download"}, false, 1, {kUnresolved, "pelk live psyche-download <self_id>"}},
      {{"live", "signoff", "true"}, false, 1, {kUnresolved, "pelk live signoff [true|false] <self_id>"}},
      {{"live", "signoff", "false"}, false, 1, {kUnresolved}},
      {{"live", "signoff"}, false, 1, {kUnresolved}},
      {{"live", "commune"}, true, 1, {"NO_PERCH:me-psyche", "not running"}},
      {{"live", "signoff", "false"}, true, 1, {"NO_PERCH:me-psyche", "not running"}},
      {{"live", "commune", "nobody"}, true, 1, {"NO_PERCH:nobody-psyche"}},
      {{"live", "psyche-download"}, true, 1, {"no saved live context for 'me'", "agents/me/live_context.md"}},
      {{"live", "psyche-download", "nobody"}, false, 1, {"no saved live context for 'nobody'"}},
      {{"reboot", "nobody"}, true, 1, {"NO_PERCH:nobody", "pelk setup nobody"}},
      {{"live", "commune", std::string(58, 's')}, false, 1, {"too long to have a Psyche perch"}},
      {{"live", "commune", "a", "b"}, false, 2, {"unexpected argument 'b'"}},
      {{"live", "psyche-download", "a", "b"}, false, 2, {"unexpected argument 'b'"}},
      {{"live", "signoff", "true", "x", "y"}, false, 2, {"unexpected argument 'y'"}},
      {{"live", "signoff", "x", "y"}, false, 2, {"expected true or false before the self id, got 'x'"}},
      {{"live", "commune", "../x"}, false, 2, {"invalid self id '../x'"}},
      {{"live", "signoff", "--bogus"}, false, 2, {"unknown option '--bogus'"}},
      {{"live", "commune", "x", "--", "y"}, false, 2, {"unexpected argument 'y'"}},
      {{"live", "commune", "--", "-x"}, false, 2, {"unknown option '-x'"}},
      {{"reboot", "../x"}, false, 2, {"invalid perch id '../x'"}},
  };
  for (const Case& c : cases) {
    const std::string line = joined(c.args);
    fs::remove_all(root());
    // environment_ outlives the case, so the session of an earlier one would let a line succeed
    // that must fail for want of a caller.
    environment_.session_id.reset();
    perch("me");
    if (c.with_session) session("s", "me");
    // Taken after the set-up, so it holds just what the command found.
    auto before = snapshot();

    // Input is supplied even where the line is refused, so that a body which was stored in spite
    // of the refusal would show in the snapshot.
    Result result = pelk(c.args, "body");
    EXPECT_EQ(result.exit, c.exit) << line << "\n" << result.err;
    for (const std::string& text : c.err) {
      EXPECT_NE(result.err.find(text), std::string::npos) << line << ": no '" << text << "' in\n" << result.err;
    }
    expect_no_usage_text(result, line);
    // Scripts read standard output, so a failure must put nothing there; its text belongs on
    // standard error.
    EXPECT_EQ(result.out, "") << line;
    // A refused line leaves the store as it was: no message, no new directory, no changed record.
    EXPECT_EQ(snapshot(), before) << line;
  }
}

// Help names the whole command line, so that its usage line can be copied as it stands.
TEST_F(CliTest, HelpAndUsageErrorsNameTheWholeCommand) {
  // The expected lines also show how arguments are marked: "id" must be given, "[id]" may be left
  // out. So "pelk poll" alone is a usage error, while "pelk stop" fails here for its second word.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string usage;  // on standard output for help, on standard error for a usage error
  } cases[] = {
      {{"--help"}, 0, "Usage: pelk [OPTIONS] SUBCOMMAND"},
      {{"setup", "--help"}, 0, "Usage: pelk setup [OPTIONS] id"},
      {{"live", "signoff", "--help"}, 0, "Usage: pelk live signoff [OPTIONS]"},
      {{"stop", "a", "b"}, 2, "Usage: pelk stop [OPTIONS] [id]"},
      {{"poll"}, 2, "Usage: pelk poll [OPTIONS] id"},
  };
  for (const Case& c : cases) {
    Result result = pelk(c.args);
    EXPECT_EQ(result.exit, c.exit) << joined(c.args);
    // Help that was asked for is the command's result and goes to standard output; help shown
    // because of a mistake goes to standard error.
    const std::string& shown = c.exit == 0 ? result.out : result.err;
    // The line feed makes the usage line end where the expected text does, so an argument too many
    // would fail.
    EXPECT_NE(shown.find(c.usage + "\n"), std::string::npos) << joined(c.args) << "\n" << shown;
  }
}

// pelk builds only the command named on the line, so each must be found under its own name, and
// the listing that the completion and the man page's test read must name every one.
TEST_F(CliTest, EveryListedCommandRunsUnderItsOwnName) {
  // This line is answered by run() before the parser sees it.
  Result listing = pelk({"--list-commands"});
  ASSERT_EQ(listing.exit, 0) << listing.err;
  std::vector<std::string> paths;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::string path;
    std::istringstream words(line);
    // Collects the words up to the first one that starts with a dash, so the options behind a
    // command's name do not become part of its path. A word that was read is never empty, so
    // front() is valid.
    for (std::string word; words >> word && word.front() != '-';) path += (path.empty() ? "" : " ") + word;
    paths.push_back(path);
  }
  // A few names that must be there, one of them nested. Without them an empty listing would pass,
  // as the loop over the paths would then check nothing.
  for (const char* expected : {"setup", "live signoff", "deliver", "list", "hook-subagent-start", "doctor"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected << "\n" << listing.out;
  }
  Result help = pelk({"--help"});
  for (const std::string& path : paths) {
    std::vector<std::string> args;
    std::istringstream words(path);
    for (std::string word; words >> word;) args.push_back(word);
    // The top-level help is searched for one-word paths alone, since a nested command such as
    // "live signoff" has its place in the help of its parent. The indent before and the space
    // behind the name keep it from matching inside a longer word.
    if (args.size() == 1) {
      EXPECT_NE(help.out.find("\n  " + path + " "), std::string::npos) << path << " not in --help";
    }
    args.push_back("--help");
    Result result = pelk(args);
    EXPECT_EQ(result.exit, 0) << path << "\n" << result.err;
    // The space after the path makes sure that the usage line names this command and not one whose
    // name merely begins the same way.
    EXPECT_NE(result.out.find("Usage: pelk " + path + " "), std::string::npos) << path << "\n" << result.out;
  }
  // The listing is meant for the completion and for tests, so it works but stays out of the help.
  EXPECT_EQ(help.out.find("--list-commands"), std::string::npos) << "a hidden option shows in --help";
}

// Session files that must not resolve, each with something in place where an unchecked value
// would lead, so that following it would show.
TEST_F(CliTest, AnUnusableSessionFailsEveryCallerCommandCleanly) {
  // The commands that fall back on the caller's own perch, each given without an id so that it has
  // to ask the session.
  const std::vector<std::vector<std::string>> commands = {
      {"reboot"}, {"live", "commune"}, {"live", "signoff", "true"}, {"live", "psyche-download"}};
  struct Case {
    std::string why;
    std::string session_id;
    // The text of the session's file; nullopt writes none, which differs from a file whose text is
    // malformed.
    std::optional<std::string> file;
    int exit = 1;  // an invalid id in the caller's own environment is a usage error
  } cases[] = {
      {"missing perch", "s", R"({"pelk_id":"gone"})"},
      {"hostile perch id", "s", R"({"pelk_id":"../../etc"})"},
      {"malformed JSON", "s", R"({"pelk_id":)"},
      {"no session file", "s", std::nullopt},
      {"hostile session id", "../../etc/s", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    for (const auto& args : commands) {
      const std::string line = c.why + ": " + joined(args);
      // Both directories lie beside the state root, so removing the root does not remove them and
      // they have to be cleared separately.
      fs::remove_all(dir_ / "etc");
      fs::remove_all(dir_ / "etc-psyche");
      fs::remove_all(root());
      // Where a message would land if "../../etc" were taken as the self id and "-psyche" put
      // behind it.
      make_dirs(dir_ / "etc-psyche/inbox");
      make_dirs(dir_ / "etc");
      // What psyche-download would print if it followed the perch id "../../etc" out of the agents
      // directory. Standard output is checked to be empty below.
      write_file_atomic(dir_ / "etc" / "live_context.md", "secret");
      // Where the session id "../../etc/s" would lead from the sessions directory. It names a
      // perch that exists, so if it were followed the command would go through instead of failing.
      write_file_atomic(dir_ / "etc" / "s.json", R"({"pelk_id":"me"})");
      // With "me" and its Psyche in place, a command that did resolve to "me" would succeed, so
      // the expected failure can come only from the session.
      perch("me");
      perch("me-psyche");
      // Has to exist before a session file can be written. No call of session() creates one in
      // this test.
      make_dirs(root() / "sessions");
      // The cases that bring a file use the plain session id "s", so this write stays within the
      // sessions directory.
      if (c.file) write_file_atomic(store().root().session_file(c.session_id), *c.file);
      environment_.session_id = c.session_id;
      auto before = snapshot();

      Result result = pelk(args, "body");
      // The unusable session id comes from the caller's environment and keeps the status 2 on its
      // way through caller_perch, which adds its advice but passes on the exit status of the error
      // it caught.
      EXPECT_EQ(result.exit, c.exit) << line << "\n" << result.err;
      EXPECT_NE(result.err.find(kUnresolved), std::string::npos) << line << "\n" << result.err;
      expect_no_usage_text(result, line);
      EXPECT_EQ(result.out, "") << line;
      // Covers the planted directories too, as the snapshot starts at the test directory and not
      // at the state root.
      EXPECT_EQ(snapshot(), before) << line;
    }
  }
}

// The commands of the Psyche's runner and the console refuse what they cannot do before anything
// is started or sent.
TEST_F(CliTest, LiveRunnerAndConsoleCommandsRefuseBeforeTheyStartAnything) {
  // Limits that are out of range or of the wrong form give 2, as for any wrong command line: 0
  // lies below the least period of 1, and 1.5 is not whole. The state of the store gives 1: here
  // "me" exists but "me-psyche" does not, so status and directive fail there and not on the self
  // id.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> err;
  } cases[] = {
      {{"live", "start", "--period", "0"},
       2,
       {"--period: expected a whole number of seconds from 1 to 86400, got '0'"}},
      {{"live", "run", "me", "--period", "1.5"}, 2, {"--period: expected a whole number of seconds"}},
      {{"live", "start", "me", "--turn-limit", "5"}, 2, {"--turn-limit: expected a whole number of seconds from 10"}},
      {{"live", "directive", "me", "--timeout", "-1"}, 2, {"--timeout: expected a number of seconds"}},
      {{"live", "status", "../x"}, 2, {"invalid self id '../x'"}},
      {{"live", "start"}, 1, {kUnresolved, "pelk live start <self_id>"}},
      {{"live", "start", "nobody"}, 1, {"NO_PERCH:nobody", "set it up first"}},
      {{"live", "run", std::string(58, 's')}, 1, {"too long to have a Psyche perch"}},
      {{"live", "status", "me"},
       1,
       {"me-psyche: no perch", "no Psyche runs for me; start one with: pelk live start me"}},
      {{"live", "directive", "me"}, 1, {"NO_PERCH:me-psyche"}},
  };
  for (const Case& c : cases) {
    const std::string line = joined(c.args);
    fs::remove_all(root());
    // The lines without an id must fail for want of a caller, so no session may be left in the
    // environment.
    environment_.session_id.reset();
    perch("me");
    const auto before = snapshot();
    // The directive gets text to send, so its refusal is due to the missing Psyche perch and not
    // to an empty input.
    Result result = pelk(c.args, "a directive");
    EXPECT_EQ(result.exit, c.exit) << line << "\n" << result.err;
    for (const std::string& text : c.err) {
      EXPECT_NE(result.err.find(text), std::string::npos) << line << ": no '" << text << "' in\n" << result.err;
    }
    // An unchanged store shows that the refusal came before a perch was made or a message was
    // written.
    EXPECT_EQ(snapshot(), before) << line;
  }
}

// The Self gets its picture back after a compaction, and a new session what earlier live
// sessions kept about its project.
TEST_F(CliTest, SessionResumeGivesBackTheSavedLiveContextAndTheProjectsContext) {
  perch("me");
  session("s", "me");
  // The command must learn the session from the JSON on its standard input, as an agent host
  // passes it, so the environment is left without one.
  environment_.session_id.reset();
  make_dirs(root() / "agents/me");
  // The saved text has both parts. Its project part says ninja while the file kept for the project
  // says cmake, so the checks below can tell which of the two was handed back.
  write_file_atomic(root() / "agents/me/live_context.md",
                    "<live-context>\nTask: README section\nOpen: answer the reviewer\n</live-context>\n"
                    "<project-context>\nBuild: ninja\n</project-context>\n");
  const fs::path project = dir_ / "work/proj";
  // The .git directory marks the root of the project. The command is told the src directory below
  // it, so it has to find the project by going up.
  make_dirs(project / ".git");
  make_dirs(project / "src");
  // The test computes the place from the same key as the command does, so it need not know how a
  // key is formed.
  const fs::path routed = live::project_context(StateRoot(root()), live::project_of(project).key);
  make_dirs(routed.parent_path());
  write_file_atomic(routed, "Build: cmake --preset default\n");

  // Runs session-resume for one source and returns the text that the agent host would add to the
  // conversation. The expectation on the exit status does not stop the test, so a failed run would
  // show again when its output is parsed as JSON.
  auto told = [&](const std::string& source) {
    Result result = pelk({"session-resume"}, R"({"session_id":"s","source":")" + source + R"(","cwd":")" +
                                                 (project / "src").string() + R"("})");
    EXPECT_EQ(result.exit, 0) << result.err;
    return nlohmann::json::parse(result.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  };
  const std::string live = "<live-context>\nTask: README section\nOpen: answer the reviewer\n</live-context>\n";
  const std::string kept = "<project-context>\nBuild: cmake --preset default\n</project-context>\n";
  // Both sources continue a conversation, so both get the live part back, and without the project
  // part that was saved beside it.
  for (const char* source : {"compact", "resume"}) {
    const std::string text = told(source);
    EXPECT_NE(text.find(live), std::string::npos) << source << ": " << text;
    EXPECT_EQ(text.find("<project-context>"), std::string::npos) << source << ": only the live slice";
  }
  // A new session gets the project's kept context and not the live part, the reverse of the two
  // sources above.
  const std::string startup = told("startup");
  EXPECT_NE(startup.find(kept), std::string::npos) << startup;
  EXPECT_NE(startup.find("this project (" + project.string() + ";"), std::string::npos) << startup;
  EXPECT_EQ(startup.find("<live-context>"), std::string::npos);
  // "-context>" is found in the tags of both parts, so this one search shows that neither is
  // given.
  EXPECT_EQ(told("clear").find("-context>"), std::string::npos);

  // A save that is not well formed gives nothing back, nor does an empty routed context.
  write_file_atomic(root() / "agents/me/live_context.md", "<live-context>\nnever closed\n");
  // The text "(none)" counts as having no context, so no empty project part is handed out for it.
  write_file_atomic(routed, "(none)\n");
  EXPECT_EQ(told("compact").find("<live-context>"), std::string::npos);
  EXPECT_EQ(told("startup").find("<project-context>"), std::string::npos);
}

// The output has to be the file's exact bytes: a zero byte, a byte that is not valid UTF-8, and no
// line feed added at the end.
TEST_F(CliTest, PsycheDownloadPrintsTheSavedContextByteForByte) {
  // The zero byte is added as a single char, because text appended from a literal would stop at
  // it.
  const std::string mine = std::string("line one\n") + '\0' + "\xff no line feed at the end";
  for (const char* self : {"me", "other", "x"}) make_dirs(root() / "agents" / self);
  write_file_atomic(root() / "agents/me/live_context.md", mine);
  write_file_atomic(root() / "agents/other/live_context.md", "not mine");
  // The file exists but is empty, which is a success with no output. A missing file is a failure,
  // as the "no saved live context" cases above show.
  write_file_atomic(root() / "agents/x/live_context.md", "");
  // "x" gets no perch, so naming it below also shows that the download needs the saved file and
  // not a perch.
  perch("me");
  perch("other");
  // "other" has a session and a saved context of its own. The later call for "s" makes "me" the
  // caller, so "not mine" must not be printed.
  session("s-other", "other");
  session("s", "me");

  Result own = pelk({"live", "psyche-download"});
  EXPECT_EQ(own.exit, 0) << own.err;
  EXPECT_EQ(own.out, mine);
  EXPECT_EQ(own.err, "");

  // Names the perch on the line, which takes precedence over the session that points at "me".
  Result named = pelk({"live", "psyche-download", "x"});
  EXPECT_EQ(named.exit, 0) << named.err;
  EXPECT_EQ(named.out, "");
}

// Covers both ways to name the perch, the session and then the command line. The second also moves
// the session: its file said "me" before and says "other" afterwards.
TEST_F(CliTest, RebootTakesThePerchOverAndKeepsItsInbox) {
  for (const char* id : {"me", "other"}) {
    // The perch is first registered with another pid and session text and then stopped, so the
    // checks below see values that the reboot itself wrote.
    Perch p = store().setup(id, 999999, "old");
    // A file put straight into the inbox; its content must still be there after the perch has
    // changed hands.
    write_file_atomic(p.paths.inbox() / "m1", "pending");
    store().stop(p);
  }
  session("s", "me");

  auto check_taken_over = [&](const Result& result, const std::string& id) {
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_NE(result.err.find("READY:" + id), std::string::npos) << result.err;
    Perch p = *store().find(id);
    Record record = *store().read_record(p).record;
    // The command runs inside the test process, so the parent it sees as its caller is the parent
    // of the test.
    EXPECT_EQ(record.pid(), ::getppid()) << "the caller of pelk owns the perch";
    EXPECT_EQ(record.state(), "listener");
    EXPECT_EQ(record.session_id(), "s");
    EXPECT_TRUE(path_exists(p.paths.ready()));
    EXPECT_EQ(read_file(p.paths.inbox() / "m1"), "pending");
  };

  // Reboots by way of the session. "other" is looked at before the second reboot, while its state
  // can still show that it was left alone.
  check_taken_over(pelk({"reboot"}), "me");
  EXPECT_EQ(store().read_record(*store().find("other")).record->state(), "stopped") << "only the caller's perch";

  check_taken_over(pelk({"reboot", "other"}), "other");
  EXPECT_EQ(read_session_file(store().root(), "s"), "other") << "the session now runs in the rebooted perch";
}

// The direct send path is only a shortcut: a line it takes ends exactly as through the command
// line (exit status, standard error, the message delivered), and a line it does not take is
// left untouched for the parser.
TEST_F(CliTest, TheDirectSendPathEndsLikeTheCommandLine) {
  // Each line runs twice, once through the parser and once as main would run it, and the parser's
  // result is the measure. Whether a line succeeds does not decide whether the direct path takes
  // it: "send nobody me" is taken and fails there, while "send p ../x", with its id that is not
  // valid, is left to the parser.
  struct Case {
    std::vector<std::string> args;
    bool direct;  // the direct path takes the line
  } cases[] = {
      {{"send", "p", "me"}, true},
      {{"deliver", "p", "me"}, true},
      {{"send", "p", "me", "--deferred"}, true},
      {{"deliver", "p", "me", "--deferred"}, false},  // deliver has no --deferred
      {{"send", "p", "me", "--bogus"}, false},
      {{"send", "nobody", "me"}, true},
      {{"send", "p", "stranger"}, true},
      {{"send", "p", "../x"}, false},
      {{"send", "p"}, false},
      {{"reply", "p", "me"}, false},
      {{"send", "p", "alice@laptop"}, true},
      {{"send", "bob@laptop", "me"}, true},
      {{"deliver", "nobody@laptop", "me", "--deferred"}, false},
      {{"send", "bob@laptop", "alice@laptop"}, true},  // refused: only the bridge writes such a sender
      {{"send", "bob@", "me"}, false},
  };
  for (const Case& c : cases) {
    const std::string line = joined(c.args);
    std::vector<Result> results;
    std::vector<std::vector<Received>> delivered;
    // The order gives the two vectors their meaning: index 0 is the run through the parser and
    // index 1 the run as main.
    for (bool as_main : {false, true}) {
      // Each run starts from the same store, so the second does not find the message of the first.
      fs::remove_all(root());
      perch("p");
      perch("me");
      bool direct = false;
      results.push_back(pelk(c.args, "body", as_main, &direct));
      delivered.push_back(inbox("p"));
      // In the other run the direct path is not tried, so `direct` is false there whatever the
      // line is.
      if (as_main) {
        EXPECT_EQ(direct, c.direct) << line;
      }
    }
    EXPECT_EQ(results[1].exit, results[0].exit) << line << "\n" << results[1].err;
    EXPECT_EQ(results[1].err, results[0].err) << line;
    EXPECT_EQ(results[1].out, results[0].out) << line;
    // The sizes must match before the loop reads both lists by the same index.
    ASSERT_EQ(delivered[1].size(), delivered[0].size()) << line;
    // Compares what the sender decided. The id and the time of sending are left out, because each
    // run makes its own.
    for (std::size_t i = 0; i < delivered[0].size(); ++i) {
      EXPECT_EQ(delivered[1][i].from, delivered[0][i].from) << line;
      EXPECT_EQ(delivered[1][i].body, delivered[0][i].body) << line;
      EXPECT_EQ(delivered[1][i].deferred, delivered[0][i].deferred) << line;
    }
  }
}

// Perches on other machines, <perch>@<machine>: what pelk does with them without any network,
// given what a bridge wrote into its status file.
class RemoteTest : public CliTest {
 protected:
  // A bridge of machine "a" that runs (it holds the lock) and last wrote `status`.
  void bridge_runs(bool connected = true) {
    // Both the status file and the lock lie under the state root, so a test that removes the root
    // has to call this again.
    const bridge::BridgePaths paths = bridge::bridge_paths(StateRoot(root()));
    bridge::BridgeStatus status;
    status.machine = "a";
    // The test process stands in for the bridge and holds its lock, so its own pid is the true
    // one. The doctor test looks for it.
    status.pid = ::getpid();
    status.connected = connected;
    // There is a server to name only while the bridge is connected.
    status.server = connected ? "nats://127.0.0.1:4222" : "";
    status.updated = "2026-01-01T00:00:00Z";
    // One perch for each state that the tests tell apart: bob listens, carol is offline, and dave
    // is alive without listening. Machine c is left out, so for these tests it is a machine whose
    // bridge is not present.
    status.machines = {{"b", "2026-01-01T00:00:00Z", {{"bob", "listening"}, {"carol", "offline"}, {"dave", "alive"}}}};
    status.waiting = waiting_;
    bridge::write_status(paths, status);
    // Takes the lock on the first call and keeps it; a later call just rewrites the status, as a
    // running bridge would, and does not ask for a lock that is already held.
    if (!lock_) lock_.emplace(bridge::BridgeLock::acquire(paths));
  }

  // A queued message cut down to what the tests compare, with the target as its <perch>@<machine>
  // text.
  struct Outbound {
    std::string from, to, body;
    bool deferred;
  };
  std::vector<Outbound> outbox() const {
    std::vector<Outbound> messages;
    // The braces are needed: with round brackets this line would declare a function named box
    // instead of an object.
    const Outbox box{StateRoot(root())};
    for (const std::string& name : box.queued()) {
      OutboundMessage m = box.read(name);
      messages.push_back({m.header.from, m.header.to.text(), m.body, m.deferred});
    }
    return messages;
  }

  // Set by a test before it calls bridge_runs, which copies it into the status. By default no
  // perch is waited for.
  std::vector<bridge::WaitingPerch> waiting_;
  // While it holds a lock a bridge counts as running; when it is empty, none does.
  std::optional<bridge::BridgeLock> lock_;
};

TEST_F(RemoteTest, AMessageForAnotherMachineWaitsInTheOutboxWhateverTheBridgeDoes) {
  // The 11 bytes are the ten that are spelled out and the zero that ends the literal, so the body
  // has zero bytes both inside and at its end.
  const std::string body("binary \0\xff\n", 11);
  struct Case {
    std::vector<std::string> args;
    std::string marker;
    bool deferred;
  } cases[] = {
      {{"send", "bob@b", "me"}, "SENT:bob@b", false},
      {{"send", "bob@b", "me", "--deferred"}, "SENT:bob@b", true},
      {{"deliver", "bob@b", "me"}, "SENT:bob@b", false},
      {{"reply", "bob@b", "me"}, "REPLIED:bob@b", false},
  };
  for (const Case& c : cases) {
    for (bool as_main : {false, true}) {
      const std::string line = joined(c.args) + (as_main ? " (as main)" : "");
      fs::remove_all(root());
      perch("me");
      // A reply needs an earlier message from its target, or it fails with NO_MESSAGES. This one
      // gives "bob@b" something to be answered for, and it must still be the single message in the
      // inbox afterwards.
      Inbox(store().find("me")->paths).deliver(MessageHeader{"bob@b", "2026-01-01T00:00:00Z"}, "hi", false);

      Result result = pelk(c.args, body, as_main);
      EXPECT_EQ(result.exit, 0) << line << "\n" << result.err;
      EXPECT_NE(result.err.find(c.marker + "\n"), std::string::npos) << line << "\n" << result.err;
      // bridge_runs was not called, so nothing holds the lock. The message is accepted all the
      // same, with exit status 0 and a note on where it waits.
      EXPECT_NE(result.err.find("no bridge runs here; the message waits in the outbox"), std::string::npos)
          << result.err;
      EXPECT_EQ(result.out, "");
      std::vector<Outbound> waiting = outbox();
      // One message exactly, for the parser and the direct path alike, before waiting[0] is read.
      ASSERT_EQ(waiting.size(), 1u) << line;
      EXPECT_EQ(waiting[0].from, "me");
      EXPECT_EQ(waiting[0].to, "bob@b");
      EXPECT_EQ(waiting[0].body, body);
      EXPECT_EQ(waiting[0].deferred, c.deferred) << line;
      EXPECT_EQ(inbox("me").size(), 1u) << "nothing is delivered here: " << line;
    }
  }
}

// A message is refused only if the perch is known to be missing: a connected bridge lists the
// machine without that perch, or the machine is this one and the store has no such perch. Where
// the answer is not known, because the machine is absent or the bridge is not connected, the
// message is queued with a note.
TEST_F(RemoteTest, PresenceNamesAPerchThatNoMachineHasAndSaysWhatWillHappen) {
  struct Case {
    std::string target;
    bool connected;
    int exit;
    std::string says;  // on standard error; "" for nothing beyond the marker
  } cases[] = {
      {"bob@b", true, 0, ""},
      {"carol@b", true, 0, "perch 'carol@b' is stopped; the message waits in its inbox"},
      {"dave@b", true, 0, "nobody listens at 'dave@b' now"},
      {"nobody@b", true, 1,
       "NO_PERCH:nobody@b\npelk: machine 'b' has no perch 'nobody' (pelk list --remote shows its perches); nothing was "
       "sent"},
      {"bob@c", true, 0, "no bridge of machine 'c' is present now; the message waits on the server"},
      {"me@a", true, 0, ""},
      {"nobody@a", true, 1, "NO_PERCH:nobody@a"},
      // Not connected, the bridge knows nothing now: the message waits rather than being refused.
      {"nobody@b", false, 0, "the bridge is not connected now; the message waits in the outbox until it is"},
  };
  for (const Case& c : cases) {
    const std::string line = "pelk send " + c.target + " me" + (c.connected ? "" : " (not connected)");
    fs::remove_all(root());
    // Must be released along with the root. bridge_runs keeps a lock that it finds, and that one
    // would belong to the lock file that has just been removed.
    lock_.reset();
    perch("me");
    bridge_runs(c.connected);
    Result result = pelk({"send", c.target, "me"}, "x");
    EXPECT_EQ(result.exit, c.exit) << line << "\n" << result.err;
    if (c.exit == 0) {
      const std::string marker = "SENT:" + c.target + "\n";
      // Scripts look for the marker, so it has to come first and any note after it.
      EXPECT_EQ(result.err.substr(0, marker.size()), marker) << line;
      if (c.says.empty()) {
        EXPECT_EQ(result.err, marker) << line;
      }
    }
    // An empty text is found in any string, so for those cases the comparison above is the one
    // that counts.
    EXPECT_NE(result.err.find(c.says), std::string::npos) << line << "\n" << result.err;
    // Shows that "nothing was sent" is true after a refusal. "me@a", an address on this very
    // machine, also goes through the outbox.
    EXPECT_EQ(outbox().size(), c.exit == 0 ? 1u : 0u) << line;
  }
}

// The text splits at the first '@', so "bob@b@c" has the machine name "b@c", which is not valid,
// and "bob@" has an empty one. Those are usage errors with status 2. A sender on another machine
// is a valid address that this command may not use, so it gives 1.
TEST_F(RemoteTest, AddressesThatCannotBeUsedAreRefusedAndNothingIsSpooled) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {{"send", "bob@", "me"}, 2, "invalid target machine name ''"},
      {{"send", "bob@b@c", "me"}, 2, "invalid target machine name 'b@c'"},
      {{"send", "../x@b", "me"}, 2, "invalid target perch id '../x'"},
      {{"send", "bob@b", "me@a"}, 1, "the sender 'me@a' is a perch of another machine: only the bridge writes"},
      {{"send", "bob@b", "me@"}, 2, "invalid sender machine name ''"},
      {{"reply", "carol@b", "me"}, 1, "NO_MESSAGES:carol@b"},
      {{"reply", "bob@b@c", "me"}, 2, "invalid target machine name 'b@c'"},
  };
  for (const Case& c : cases) {
    const std::string line = joined(c.args);
    fs::remove_all(root());
    perch("me");
    Result result = pelk(c.args, "x");
    EXPECT_EQ(result.exit, c.exit) << line << "\n" << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << line << "\n" << result.err;
    // The address has to be checked before anything is queued, since a message in the outbox would
    // go out later.
    EXPECT_TRUE(outbox().empty()) << line;
  }
}

TEST_F(RemoteTest, AMessageFromAnotherMachineIsHandedOutWithItsAddressAndAnsweredThere) {
  perch("me");
  // The basis is set to Bridge, as for a message that came in over the network, and appears as
  // "by: bridge" in what the commands print.
  const MessageHeader bridged{"bob@b", "2026-01-01T00:00:00Z", SenderBasis::Bridge};
  Inbox(store().find("me")->paths).deliver(bridged, "question", false);
  Result read = pelk({"read", "me"});
  EXPECT_EQ(read.exit, 0) << read.err;
  EXPECT_NE(read.out.find("| from: bob@b | by: bridge | sent: 2026-01-01T00:00:00Z |"), std::string::npos) << read.out;
  // Delivered a second time so that poll finds a message of its own after read has been through
  // the inbox.
  Inbox(store().find("me")->paths).deliver(bridged, "again", false);
  Result poll = pelk({"poll", "me", "--once"});
  EXPECT_EQ(poll.exit, 0) << poll.err;
  EXPECT_NE(poll.out.find("| from: bob@b | by: bridge |"), std::string::npos) << "framed into a file: " << poll.out;
  // The body's line follows the frame with "| " in front, and nothing comes after it.
  EXPECT_TRUE(poll.out.ends_with(" ---\n| again\n")) << poll.out;
  // The answer is accepted although both messages have been handed out by now, and it is queued
  // for the sender's full address.
  Result reply = pelk({"reply", "bob@b", "me"}, "answer");
  EXPECT_EQ(reply.exit, 0) << reply.err;
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0].to, "bob@b");
  EXPECT_EQ(outbox()[0].body, "answer");
}

// Checks the plain, the verbose and the JSON form against the same presence.
TEST_F(RemoteTest, ListRemoteShowsEveryMachinesPerchesFromPresence) {
  perch("me");
  Result none = pelk({"list", "--remote"});
  // Compares the whole output: the local perches are still listed, and the note says why no others
  // are.
  EXPECT_EQ(none.err,
            "ACTIVE:me\npelk: no bridge runs here (pelk bridge), so the perches of other machines are unknown\n");

  bridge_runs();
  Result text = pelk({"list", "--remote"});
  EXPECT_EQ(text.exit, 0);
  // carol is offline and is left out, as --all is not given. dave is shown as active although he
  // does not listen, since "alive" is enough.
  EXPECT_EQ(text.err, "ACTIVE:me\nACTIVE:bob@b\nACTIVE:dave@b\n");
  Result all = pelk({"list", "--remote", "--all", "--verbose"});
  // With --all and --verbose the three states become two columns: listening is yes for bob alone,
  // and OFFLINE sets carol apart from dave. The time is the one that the machine announced, not
  // one for each perch.
  EXPECT_NE(all.err.find("\nACTIVE:bob@b listening=yes announced=2026-01-01T00:00:00Z\n"
                         "OFFLINE:carol@b listening=no announced=2026-01-01T00:00:00Z\n"
                         "ACTIVE:dave@b listening=no announced=2026-01-01T00:00:00Z\n"),
            std::string::npos)
      << all.err;

  Result json = pelk({"list", "--remote", "--json"});
  const nlohmann::json document = nlohmann::json::parse(json.out);
  // Perches of other machines do not join the local list; they have a place of their own under
  // "machines".
  EXPECT_EQ(document.at("perches").size(), 1u);
  EXPECT_EQ(document.at("bridge"), nlohmann::json({{"running", true}, {"connected", true}, {"machine", "a"}}));
  EXPECT_EQ(document.at("machines"),
            nlohmann::json::parse(R"([{"machine":"b","announced":"2026-01-01T00:00:00Z","perches":[)"
                                  R"({"id":"bob@b","status":"active","listening":true},)"
                                  R"({"id":"dave@b","status":"active","listening":false}]}])"));
  // Without --remote the listing is what it always was.
  EXPECT_EQ(pelk({"list", "--json"}).out.find("machines"), std::string::npos);
}

// Follows one store through four stages: no bridge in use, a queued message with no bridge, a
// connected bridge, and a bridge that lost its connection while messages wait for a missing perch.
TEST_F(RemoteTest, DoctorReportsTheBridgeOnlyWhereOneIsInUse) {
  perch("me");
  Result plain = pelk({"doctor"});
  EXPECT_EQ(plain.exit, 0);
  // Without a bridge and with an empty outbox there is no line about bridges at all, since many
  // machines have no need of one.
  EXPECT_EQ(plain.err, "doctor: healthy (1 perch checked)\n");

  // A message for another machine and no bridge: it waits for nothing.
  EXPECT_EQ(pelk({"send", "bob@b", "me"}, "x").exit, 0);
  // The queued message alone makes the missing bridge a problem, and the exit status turns to 1.
  // The time is matched only up to "20" because it is the real time of sending.
  Result idle = pelk({"doctor"});
  EXPECT_EQ(idle.exit, 1) << idle.err;
  EXPECT_NE(
      idle.err.find("bridge: not running (pelk bridge starts it)\n  outbox: 1 message waiting, the oldest since 20"),
      std::string::npos)
      << idle.err;
  EXPECT_NE(idle.err.find("they go out once the bridge runs\npelk: 1 problem found (1 perch checked)"),
            std::string::npos)
      << idle.err;

  bridge_runs();
  Result running = pelk({"doctor"});
  // The same message is still waiting, but with a connected bridge that is no problem, so the
  // status is 0 again.
  EXPECT_EQ(running.exit, 0) << running.err;
  EXPECT_NE(running.err.find("bridge: running, machine 'a', pid " + std::to_string(::getpid()) +
                             ", connected to nats://127.0.0.1:4222\n  outbox: 1 message waiting"),
            std::string::npos)
      << running.err;

  // Three messages for "zoe", a perch that this machine does not have. The bridge is said to hold
  // them until the perch is set up.
  waiting_ = {{"zoe", 3, "2026-01-01T00:00:00Z"}};
  // Writes a new status under the lock that the earlier call took, as a bridge does whose
  // connection drops.
  bridge_runs(false);
  Result stuck = pelk({"doctor"});
  EXPECT_EQ(stuck.exit, 1);
  EXPECT_NE(stuck.err.find(", not connected\n"), std::string::npos) << stuck.err;
  EXPECT_NE(
      stuck.err.find("  waiting for perch 'zoe': 3 messages from the network since 2026-01-01T00:00:00Z; pelk setup "
                     "zoe lets them in\n"),
      std::string::npos)
      << stuck.err;
  // The lost connection is one and the waiting perch the other.
  EXPECT_NE(stuck.err.find("pelk: 2 problems found"), std::string::npos) << stuck.err;
}

// What a running Psyche spent shows in list and doctor, from its runner's state: one near a
// limit, one that a limit holds, and one whose Self is gone.
TEST_F(CliTest, ListAndDoctorShowWhatRunningPsychesSpent) {
  // The only Self that gets a perch. "ghost" and "idle" have none, which makes the difference
  // between a runner whose Self is there and one whose Self is gone.
  perch("lead");
  // Holds the locks that make a Psyche's runner count as running. They last until the vector is
  // cleared near the end.
  std::vector<ListenerLock> runners;
  // Sets up a Psyche as its runner would leave it: the perch, a state file with one turn counted
  // now at the given cost, and the lock if it is to run. The limits are dollars an hour, dollars a
  // day and turns an hour, in this order.
  auto psyche = [&](const std::string& self, live::Limits limits, double spent, bool running) {
    const std::string id = self + "-psyche";
    perch(id);
    live::RunnerState state;
    state.self_id = self;
    state.psyche_id = id;
    state.period_seconds = 300;
    state.limits = limits;
    // Counted at the present time, so the turn falls within both the last hour and the last day
    // when the commands look.
    live::count_turn(state.spend, live::wall_now(), spent);
    state.last_turn_cost_usd = 0.1;
    const fs::path files = live::live_files(store().find(id)->paths).dir;
    fs::create_directories(files);
    write_file_atomic(files / "state.json", live::dump_state(state));
    if (running) runners.push_back(ListenerLock::acquire(store().find(id)->paths, id));
  };
  // 0.85 of 1.00 dollar is 85 %, above the 80 % where doctor speaks up, but not yet a limit
  // reached. The day, 0.85 of 4.00, and the turns, 1 of 60, are far from theirs.
  psyche("lead", {1.0, 4.0, 60}, 0.85, true);
  // Spends next to nothing, but its one turn uses up the limit of one turn an hour, so the turns
  // hold it and not the money.
  psyche("ghost", {1.0, 4.0, 1}, 0.01, true);
  psyche("idle", {0.1, 0.1, 1}, 5.0, false);  // no runner: spending shown, nothing to report

  const Result verbose = pelk({"list", "--verbose", "--all"});
  // The text goes straight from the limits to the opening brace, which shows that there is no
  // "held=" for this one. For the ghost the next check finds it in that very place.
  EXPECT_NE(verbose.err.find(" spent_hour_usd=0.85 spent_day_usd=0.85 turns_hour=1 limits=1.00/h,4.00/d,60turns/h {"),
            std::string::npos)
      << verbose.err;
  EXPECT_NE(verbose.err.find("turns_hour=1 limits=1.00/h,4.00/d,1turns/h held=turns_hour,until="), std::string::npos)
      << verbose.err;
  // It spent 5.00 against limits of 0.10 and would be held if it ran.
  EXPECT_NE(verbose.err.find("limits=0.10/h,0.10/d,1turns/h {"), std::string::npos) << "not held: it does not run";
  EXPECT_EQ(pelk({"list"}).err.find("spent_"), std::string::npos) << "only --verbose";

  const nlohmann::json listed = nlohmann::json::parse(pelk({"list", "--json"}).out);
  // The entries are found by id, so the order of the list does not matter here.
  for (const nlohmann::json& entry : listed["perches"]) {
    if (entry["id"] == "lead") {
      EXPECT_FALSE(entry.contains("psyche")) << "only a Psyche's perch";
    }
    if (entry["id"] == "lead-psyche") {
      EXPECT_DOUBLE_EQ(entry["psyche"]["spent_day_usd"].get<double>(), 0.85);
      EXPECT_EQ(entry["psyche"]["limits"]["budget_hour_usd"], 1.0);
      // The key is there with a null value when no limit holds the Psyche, so a reader need not
      // test for its presence.
      EXPECT_TRUE(entry["psyche"]["held"].is_null());
    }
    if (entry["id"] == "ghost-psyche") {
      EXPECT_EQ(entry["psyche"]["held"]["limit"], "turns_hour") << entry;
    }
  }

  const Result doctor = pelk({"doctor"});
  // The paused ghost and its missing Self are the two problems. The warning about lead alone would
  // not change the exit status.
  EXPECT_EQ(doctor.exit, 1) << doctor.err;
  EXPECT_NE(doctor.err.find("Psyches near a limit (80 % or more): 1\n  lead-psyche: 85 % of its spending limit of "
                            "$1.00 an hour ($0.85 spent in the last hour)\n"),
            std::string::npos)
      << doctor.err;
  EXPECT_NE(doctor.err.find("Psyches paused by a limit: 1\n  ghost-psyche: its limit of 1 turn an hour is reached (1 "
                            "turn in the last hour) until "),
            std::string::npos)
      << doctor.err;
  EXPECT_NE(doctor.err.find("Psyche runners whose Self is gone: 1\n  ghost-psyche: runner pid " +
                            std::to_string(::getpid()) + " runs for ghost, whose perch is gone"),
            std::string::npos)
      << doctor.err;
  // Its state file still shows too much spent, but without a runner there is nothing that doctor
  // would have to report.
  EXPECT_EQ(doctor.err.find("idle-psyche: "), std::string::npos) << doctor.err;
  EXPECT_NE(doctor.err.find("2 problems found"), std::string::npos) << "near a limit is no problem yet: " << doctor.err;

  // Releases the locks and changes nothing else. The perches and state files stay, so the silence
  // of doctor after this comes from the runners being gone.
  runners.clear();
  EXPECT_EQ(pelk({"doctor"}).err.find("Psyche"), std::string::npos) << "no runner, nothing to report";
}

}  // namespace
}  // namespace pelk::cli
