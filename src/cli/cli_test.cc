// Command lines run in-process through the whole command layer, with the three standard streams
// pointed at files: what each command received shows in what it did to the store.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "context.h"
#include "files.h"
#include "inbox.h"
#include "perch.h"
#include "session.h"
#include "test_support.h"

namespace pelk::cli {
namespace {

struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

struct Received {
  std::string from;
  std::string body;
  bool deferred = true;
};

constexpr const char* kUnresolved = "Could not determine your perch";

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(io());
    environment_.qev_home = root().string();
  }

  fs::path root() const { return dir_ / ".qev"; }
  fs::path io() const { return dir_ / "io"; }
  Store store() const { return Store(StateRoot(root())); }

  // `pelk <args>` with `input` on standard input; as `main` runs it when `as_main`, the direct
  // send path first, and then `direct` tells whether that path took the line.
  Result pelk(const std::vector<std::string>& args, std::string_view input = "", bool as_main = false,
              bool* direct = nullptr) {
    write_file_atomic(io() / "in", input);
    const char* files[3] = {"in", "out", "err"};
    UniqueFd streams[3];
    for (int fd = 0; fd < 3; ++fd) {
      streams[fd] = open_file(io() / files[fd], fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC);
    }
    Context context(environment_, {streams[0].get(), streams[1].get(), streams[2].get()});
    std::vector<std::string> words = {"pelk"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    Result result;
    const int argc = static_cast<int>(words.size());
    std::optional<int> sent = as_main ? run_send_directly(context, argc, argv.data()) : std::nullopt;
    if (direct) *direct = sent.has_value();
    result.exit = sent ? *sent : pelk::cli::run(context, argc, argv.data());
    result.out = read_file(io() / "out").value_or("");
    result.err = read_file(io() / "err").value_or("");
    return result;
  }

  void perch(const std::string& id) { store().setup(id, ::getpid(), ""); }
  void session(const std::string& session_id, const std::string& perch_id) {
    write_session_file(store().root(), session_id, perch_id);
    environment_.session_id = session_id;
  }

  // Pending messages of a perch, as the store reads them.
  std::vector<Received> inbox(const std::string& id) const {
    std::vector<Received> messages;
    std::optional<Perch> found = store().find(id);
    if (!found) return messages;
    Inbox box(found->paths);
    for (const PendingMessage& pending : box.pending()) {
      pelk::Message message = read_message(found->paths.inbox() / pending.name);
      messages.push_back({message.header.from, message.body, pending.deferred});
    }
    return messages;
  }

  std::size_t all_messages() const {
    std::size_t n = 0;
    for (const Perch& p : store().all()) n += inbox(p.id).size();
    return n;
  }

  // Every path below the test directory with its content, the captured streams left out.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.path().parent_path() == io()) continue;
      files[entry.path().string()] = entry.is_regular_file() ? *read_file(entry.path()) : "<dir>";
    }
    return files;
  }

  pelk::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  Environment environment_;
};

void expect_no_usage_text(const Result& result, const std::string& line) {
  EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << line << "\n" << result.err;
  EXPECT_EQ(result.err.find("usage:"), std::string::npos) << line << "\n" << result.err;
}

std::string joined(const std::vector<std::string>& args) {
  std::string line = "pelk";
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

TEST_F(CliTest, LiveCommandLinesReachTheRightPsyche) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string self;  // sender, and the Psyche "<self>-psyche" that must get the one message
    std::string body;
    std::string marker;
  } cases[] = {
      {{"live", "commune"}, "hi\n", "me", "[COMMUNE]\nhi\n", "COMMUNED:me-psyche"},
      {{"live", "commune", "hello"}, "world", "hello", "[COMMUNE]\nworld", "COMMUNED:hello-psyche"},
      {{"live", "commune", "signoff"}, "", "signoff", "[COMMUNE]\n", "COMMUNED:signoff-psyche"},
      {{"live", "commune"}, std::string("a\0b\xff\n\n", 6), "me", std::string("[COMMUNE]\na\0b\xff\n\n", 16),
       "COMMUNED:me-psyche"},
      {{"live", "signoff"}, "", "me", "[INIT_SIGNOFF] keep_context=true\n", "SIGNOFF_SENT:me-psyche"},
      {{"live", "signoff", "true"}, "", "me", "[INIT_SIGNOFF] keep_context=true\n", "SIGNOFF_SENT:me-psyche"},
      {{"live", "signoff", "false"}, "", "me", "[INIT_SIGNOFF] keep_context=false\n", "SIGNOFF_SENT:me-psyche"},
      {{"live", "signoff", "x"}, "", "x", "[INIT_SIGNOFF] keep_context=true\n", "SIGNOFF_SENT:x-psyche"},
      {{"live", "signoff", "false", "x"}, "", "x", "[INIT_SIGNOFF] keep_context=false\n", "SIGNOFF_SENT:x-psyche"},
      {{"live", "signoff", "true", "false"}, "", "false", "[INIT_SIGNOFF] keep_context=true\n",
       "SIGNOFF_SENT:false-psyche"},
      {{"live", "signoff", "false", "setup"}, "", "setup", "[INIT_SIGNOFF] keep_context=false\n",
       "SIGNOFF_SENT:setup-psyche"},
      {{"live", "signoff", "false", "--", "x"}, "", "x", "[INIT_SIGNOFF] keep_context=false\n",
       "SIGNOFF_SENT:x-psyche"},
      {{"live", "commune", "--", "hello"}, "", "hello", "[COMMUNE]\n", "COMMUNED:hello-psyche"},
  };
  for (const Case& c : cases) {
    const std::string line = joined(c.args);
    fs::remove_all(root());
    for (const char* id : {"me", "other", "me-psyche", "other-psyche", "hello-psyche", "signoff-psyche", "x-psyche",
                           "false-psyche", "setup-psyche"}) {
      perch(id);
    }
    session("s-other", "other");
    session("s", "me");

    Result result = pelk(c.args, c.input);
    EXPECT_EQ(result.exit, 0) << line << "\n" << result.err;
    EXPECT_NE(result.err.find(c.marker), std::string::npos) << line << "\n" << result.err;
    expect_no_usage_text(result, line);
    std::vector<Received> got = inbox(c.self + "-psyche");
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0].from, c.self) << line;
    EXPECT_EQ(got[0].body, c.body) << line;
    EXPECT_FALSE(got[0].deferred) << line;
    EXPECT_EQ(all_messages(), 1u) << line;
  }
}

TEST_F(CliTest, FailuresAreCleanAndNeverShowUsageText) {
  struct Case {
    std::vector<std::string> args;
    bool with_session;  // session "s" names the perch "me", which has no Psyche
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
    environment_.session_id.reset();
    perch("me");
    if (c.with_session) session("s", "me");
    auto before = snapshot();

    Result result = pelk(c.args, "body");
    EXPECT_EQ(result.exit, c.exit) << line << "\n" << result.err;
    for (const std::string& text : c.err) {
      EXPECT_NE(result.err.find(text), std::string::npos) << line << ": no '" << text << "' in\n" << result.err;
    }
    expect_no_usage_text(result, line);
    EXPECT_EQ(result.out, "") << line;
    EXPECT_EQ(snapshot(), before) << line;
  }
}

// Help names the whole command line, so that its usage line can be copied as it stands.
TEST_F(CliTest, HelpAndUsageErrorsNameTheWholeCommand) {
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
    const std::string& shown = c.exit == 0 ? result.out : result.err;
    EXPECT_NE(shown.find(c.usage + "\n"), std::string::npos) << joined(c.args) << "\n" << shown;
  }
}

// pelk builds only the command named on the line, so each must be found under its own name, and
// the listing that the completion and the man page's test read must name every one.
TEST_F(CliTest, EveryListedCommandRunsUnderItsOwnName) {
  Result listing = pelk({"--list-commands"});
  ASSERT_EQ(listing.exit, 0) << listing.err;
  std::vector<std::string> paths;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::string path;
    std::istringstream words(line);
    for (std::string word; words >> word && word.front() != '-';) path += (path.empty() ? "" : " ") + word;
    paths.push_back(path);
  }
  for (const char* expected : {"setup", "live signoff", "deliver", "list", "hook-subagent-start", "doctor"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected << "\n" << listing.out;
  }
  Result help = pelk({"--help"});
  for (const std::string& path : paths) {
    std::vector<std::string> args;
    std::istringstream words(path);
    for (std::string word; words >> word;) args.push_back(word);
    if (args.size() == 1) {
      EXPECT_NE(help.out.find("\n  " + path + " "), std::string::npos) << path << " not in --help";
    }
    args.push_back("--help");
    Result result = pelk(args);
    EXPECT_EQ(result.exit, 0) << path << "\n" << result.err;
    EXPECT_NE(result.out.find("Usage: pelk " + path + " "), std::string::npos) << path << "\n" << result.out;
  }
  EXPECT_EQ(help.out.find("--list-commands"), std::string::npos) << "a hidden option shows in --help";
}

// Session files that must not resolve, each with something in place where an unchecked value
// would lead, so that following it would show.
TEST_F(CliTest, AnUnusableSessionFailsEveryCallerCommandCleanly) {
  const std::vector<std::vector<std::string>> commands = {
      {"reboot"}, {"live", "commune"}, {"live", "signoff", "true"}, {"live", "psyche-download"}};
  struct Case {
    std::string why;
    std::string session_id;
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
      fs::remove_all(dir_ / "etc");
      fs::remove_all(dir_ / "etc-psyche");
      fs::remove_all(root());
      make_dirs(dir_ / "etc-psyche/inbox");
      make_dirs(dir_ / "etc");
      write_file_atomic(dir_ / "etc" / "live_context.md", "secret");
      write_file_atomic(dir_ / "etc" / "s.json", R"({"pelk_id":"me"})");
      perch("me");
      perch("me-psyche");
      make_dirs(root() / "sessions");
      if (c.file) write_file_atomic(store().root().session_file(c.session_id), *c.file);
      environment_.session_id = c.session_id;
      auto before = snapshot();

      Result result = pelk(args, "body");
      EXPECT_EQ(result.exit, c.exit) << line << "\n" << result.err;
      EXPECT_NE(result.err.find(kUnresolved), std::string::npos) << line << "\n" << result.err;
      expect_no_usage_text(result, line);
      EXPECT_EQ(result.out, "") << line;
      EXPECT_EQ(snapshot(), before) << line;
    }
  }
}

TEST_F(CliTest, PsycheDownloadPrintsTheSavedContextByteForByte) {
  const std::string mine = std::string("line one\n") + '\0' + "\xff no line feed at the end";
  for (const char* self : {"me", "other", "x"}) make_dirs(root() / "agents" / self);
  write_file_atomic(root() / "agents/me/live_context.md", mine);
  write_file_atomic(root() / "agents/other/live_context.md", "not mine");
  write_file_atomic(root() / "agents/x/live_context.md", "");
  perch("me");
  perch("other");
  session("s-other", "other");
  session("s", "me");

  Result own = pelk({"live", "psyche-download"});
  EXPECT_EQ(own.exit, 0) << own.err;
  EXPECT_EQ(own.out, mine);
  EXPECT_EQ(own.err, "");

  Result named = pelk({"live", "psyche-download", "x"});
  EXPECT_EQ(named.exit, 0) << named.err;
  EXPECT_EQ(named.out, "");
}

TEST_F(CliTest, RebootTakesThePerchOverAndKeepsItsInbox) {
  for (const char* id : {"me", "other"}) {
    Perch p = store().setup(id, 999999, "old");
    write_file_atomic(p.paths.inbox() / "m1", "pending");
    store().stop(p);
  }
  session("s", "me");

  auto check_taken_over = [&](const Result& result, const std::string& id) {
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_NE(result.err.find("READY:" + id), std::string::npos) << result.err;
    Perch p = *store().find(id);
    Record record = *store().read_record(p).record;
    EXPECT_EQ(record.pid(), ::getppid()) << "the caller of pelk owns the perch";
    EXPECT_EQ(record.state(), "listener");
    EXPECT_EQ(record.session_id(), "s");
    EXPECT_TRUE(path_exists(p.paths.ready()));
    EXPECT_EQ(read_file(p.paths.inbox() / "m1"), "pending");
  };

  check_taken_over(pelk({"reboot"}), "me");
  EXPECT_EQ(store().read_record(*store().find("other")).record->state(), "stopped") << "only the caller's perch";

  check_taken_over(pelk({"reboot", "other"}), "other");
  EXPECT_EQ(read_session_file(store().root(), "s"), "other") << "the session now runs in the rebooted perch";
}

// The direct send path is only a shortcut: a line it takes ends exactly as through the command
// line (exit status, standard error, the message delivered), and a line it does not take is
// left untouched for the parser.
TEST_F(CliTest, TheDirectSendPathEndsLikeTheCommandLine) {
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
  };
  for (const Case& c : cases) {
    const std::string line = joined(c.args);
    std::vector<Result> results;
    std::vector<std::vector<Received>> delivered;
    for (bool as_main : {false, true}) {
      fs::remove_all(root());
      perch("p");
      perch("me");
      bool direct = false;
      results.push_back(pelk(c.args, "body", as_main, &direct));
      delivered.push_back(inbox("p"));
      if (as_main) {
        EXPECT_EQ(direct, c.direct) << line;
      }
    }
    EXPECT_EQ(results[1].exit, results[0].exit) << line << "\n" << results[1].err;
    EXPECT_EQ(results[1].err, results[0].err) << line;
    EXPECT_EQ(results[1].out, results[0].out) << line;
    ASSERT_EQ(delivered[1].size(), delivered[0].size()) << line;
    for (std::size_t i = 0; i < delivered[0].size(); ++i) {
      EXPECT_EQ(delivered[1][i].from, delivered[0][i].from) << line;
      EXPECT_EQ(delivered[1][i].body, delivered[0][i].body) << line;
      EXPECT_EQ(delivered[1][i].deferred, delivered[0][i].deferred) << line;
    }
  }
}

}  // namespace
}  // namespace pelk::cli
