// Invalid ids wherever an id enters pelk: command-line arguments, PELK_SESSION_ID,
// PELK_PARENT_ID, hook payloads and session files. Each is refused with a message that says so,
// and nothing anywhere below the home changes.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelk_process/pelk_testing.h"
#include "store/files.h"
#include "store/session.h"

namespace pelk {
namespace {

using namespace testing;

// The name only labels the case in a failure trace. The id owns its text because two of the values
// are built at run time.
struct BadId {
  const char* name;
  std::string id;
};

// Every kind of id that must never become a path component. `absolute` is filled in per home,
// so that a write through it would land inside the snapshot.
std::vector<BadId> bad_ids(const PelkHome& home) {
  // The 300 letters contain no odd character, so only their length can get them refused. The last
  // id is valid UTF-8, which matters because the JSON library throws when asked to dump a string
  // that is not.
  return {
      {"empty", ""},
      {"dot", "."},
      {"dotdot", ".."},
      {"parent", "../x"},
      {"absolute", (home.home() / "abs").string()},
      {"slash", "a/b"},
      {"newline", "a\nb"},
      {"300 characters", std::string(300, 'a')},
      {"leading dash", "-x"},
      {"leading dot", ".x"},
      {"non-ASCII", "caf\xc3\xa9"},
  };
}

// Building the text through the JSON library escapes whatever the id contains. The id with a line
// feed thus stays inside its string value and reaches pelk's id check instead of failing as broken
// JSON.
std::string payload(const std::string& key, const std::string& value) { return nlohmann::json{{key, value}}.dump(); }

// One place where an id enters: the run that puts `id` there, and how pelk must answer.
struct Place {
  std::string name;
  // Called anew for every id, so no run inherits arguments or variables from the one before it.
  std::function<process::Command(const PelkHome&, const std::string& id)> command;
  // Given to the run as standard input when not empty. It has to stay empty for a place whose
  // command already sets a payload, because the test would otherwise call input a second time.
  std::string input;
  // The hooks and cleanup-session are expected to end with 0 even when they refuse an id, and
  // report it on standard error only. The other commands end with 2.
  int exit_code;
  std::vector<std::string> says;  // one of these texts of the refusal is on standard error
  bool takes_empty_id = true;     // an empty environment variable means "not set", not an id
  bool lists_perches = false;     // session-resume names the perches on standard output whatever the payload
};

// A row that stops after its texts keeps the defaults of the last two members, so it is also run
// with the empty id. The rows for environment variables end in false to opt out of that. The
// session-resume row spells out both members because they are set by position.
std::vector<Place> places() {
  // Puts the id between fixed words: args({"deliver", "--"}, {"s"}) with the id "../x" runs
  // deliver -- ../x s. The fixed words are valid, so the id is the only thing there is to refuse.
  auto args = [](std::vector<std::string> before, std::vector<std::string> after = {}) {
    // The lists are captured by copy because the returned function is stored in the table and runs
    // long after the parameters are gone.
    return [before, after](const PelkHome& home, const std::string& id) {
      // "--" first, so that an id with a leading dash reaches pelk's own check.
      std::vector<std::string> all = before;
      all.push_back(id);
      all.insert(all.end(), after.begin(), after.end());
      return home.pelk(all);
    };
  };
  // The arguments in these rows are valid by themselves, so a refusal can only come from the
  // variable. That includes rows such as reboot p, where an explicit id is given and the variable
  // must still be checked.
  auto with_env = [](std::vector<std::string> argv, std::string variable) {
    return [argv, variable](const PelkHome& home, const std::string& id) { return home.pelk(argv).env(variable, id); };
  };
  // The id travels as the value of one JSON key on standard input, and the row's own input stays
  // empty so that the payload is not replaced.
  auto hook_payload = [](std::vector<std::string> argv, std::string key, bool with_parent) {
    return [argv, key, with_parent](const PelkHome& home, const std::string& id) {
      process::Command command = home.pelk(argv).input(payload(key, id));
      if (with_parent) command.env("PELK_PARENT_ID", "p");
      return command;
    };
  };
  return {
      {"setup <id>", args({"setup", "--"}), "", 2, {"invalid perch id"}},
      {"stop <id>", args({"stop", "--"}), "", 2, {"invalid perch id"}},
      {"deliver <target> <from>", args({"deliver", "--"}, {"s"}), "body", 2, {"invalid target perch id"}},
      {"deliver <target> <from=id>", args({"deliver", "--", "p"}), "body", 2, {"invalid sender perch id"}},
      {"send <target> <from>", args({"send", "--"}, {"s"}), "body", 2, {"invalid target perch id"}},
      {"send --deferred <target> <from=id>",
       args({"send", "--deferred", "--", "p"}),
       "body",
       2,
       {"invalid sender perch id"}},
      {"reply <target> <my_id>", args({"reply", "--"}, {"p"}), "body", 2, {"invalid target perch id"}},
      {"reply <target> <my_id=id>", args({"reply", "--", "s"}), "body", 2, {"invalid perch id"}},
      {"poll <id> --once", args({"poll", "--once", "--"}), "", 2, {"invalid perch id"}},
      {"poll --setup <id> --once", args({"poll", "--setup", "--once", "--"}), "", 2, {"invalid perch id"}},
      {"reboot <id>", args({"reboot", "--"}), "", 2, {"invalid perch id"}},
      // The live commands read their words themselves; a word with a leading dash is no option there.
      {"live commune <self_id>", args({"live", "commune", "--"}), "body", 2, {"invalid self id", "unknown option"}},
      {"live psyche-download <self_id>",
       args({"live", "psyche-download", "--"}),
       "",
       2,
       {"invalid self id", "unknown option"}},
      {"live signoff <self_id>", args({"live", "signoff", "--"}), "", 2, {"invalid self id", "unknown option"}},
      {"live signoff false <self_id>",
       args({"live", "signoff", "--", "false"}),
       "",
       2,
       {"invalid self id", "unknown option"}},
      {"PELK_SESSION_ID for reboot",
       with_env({"reboot"}, "PELK_SESSION_ID"),
       "",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for reboot <id>",
       with_env({"reboot", "p"}, "PELK_SESSION_ID"),
       "",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for live commune",
       with_env({"live", "commune"}, "PELK_SESSION_ID"),
       "body",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for live signoff",
       with_env({"live", "signoff", "true"}, "PELK_SESSION_ID"),
       "",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for setup",
       with_env({"setup", "q"}, "PELK_SESSION_ID"),
       "",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for poll --setup",
       with_env({"poll", "--setup", "--once", "q"}, "PELK_SESSION_ID"),
       "",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for deliver",
       with_env({"deliver", "p"}, "PELK_SESSION_ID"),
       "body",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for send",
       with_env({"send", "p"}, "PELK_SESSION_ID"),
       "body",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for reply",
       with_env({"reply", "p"}, "PELK_SESSION_ID"),
       "body",
       2,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_SESSION_ID for cleanup-session",
       with_env({"cleanup-session"}, "PELK_SESSION_ID"),
       "",
       0,
       {"invalid PELK_SESSION_ID"},
       false},
      {"PELK_PARENT_ID for hook-subagent-start",
       [](const PelkHome& home, const std::string& id) {
         // The payload names the valid session s, which leaves the variable as the only bad value
         // in this run.
         return home.pelk({"hook-subagent-start"}).env("PELK_PARENT_ID", id).input(payload("session_id", "s"));
       },
       "",
       0,
       {"invalid PELK_PARENT_ID"},
       false},
      {"payload session_id of hook-subagent-start",
       hook_payload({"hook-subagent-start"}, "session_id", false),
       "",
       0,
       {"invalid hook payload session_id"}},
      {"payload session_id of cleanup-session",
       hook_payload({"cleanup-session"}, "session_id", false),
       "",
       0,
       {"invalid hook payload session_id"}},
      {"payload session_id of session-resume",
       hook_payload({"session-resume"}, "session_id", false),
       "",
       0,
       {"invalid hook payload session_id"},
       true,
       true},
  };
}

// GoogleTest builds a new fixture for every test, so each starts from the same home. Within one
// test all cases share that home, which is why the loops compare snapshots around each case.
class HostileIds : public ::testing::Test {
 protected:
  HostileIds() {
    // A perch and a sender that a missed check would write to, and a session that names p.
    home_.seed("p", record("p", live_pid(), "listener", "s"));
    home_.seed("s", record("s", live_pid(), "listener", "s"));
    make_dirs(home_.root() / "sessions");
    write_file_atomic(home_.root() / "sessions" / "s.json", session_file_text("p"));
    // A pending message gives p's inbox some content, so that a refused command which still moved
    // or removed a message would show up in the snapshots.
    write_file_atomic(home_.perch("p") / "inbox" / "00000000000000000001.1.00000000.msg",
                      "{\"from\":\"s\",\"sent\":\"2026-01-01T00:00:00Z\"}\nearlier\n");
  }
  PelkHome home_;
};

// Crosses the two tables: 18 places take all 11 ids and the 11 environment places skip the empty
// one, which makes 308 runs of pelk.
TEST_F(HostileIds, AreRefusedEverywhereAndNothingIsWritten) {
  for (const Place& place : places()) {
    for (const BadId& bad : bad_ids(home_)) {
      if (bad.id.empty() && !place.takes_empty_id) continue;
      SCOPED_TRACE(place.name + " with " + bad.name);
      // Taken anew for every run, so a change is reported for the run that made it and not again
      // for those after it.
      const auto before = testkit::tree_state(home_.home());
      process::Command command = place.command(home_, bad.id);
      if (!place.input.empty()) command.input(place.input);
      process::Output out = command.output();
      EXPECT_EQ(out.status.code(), place.exit_code) << out.stderr_bytes;
      // One matching text is enough. The rows of the live commands list two, since either wording
      // counts as a refusal there.
      EXPECT_TRUE(std::any_of(place.says.begin(), place.says.end(), [&](const std::string& text) {
        return out.stderr_bytes.find(text) != std::string::npos;
      })) << out.stderr_bytes;
      if (!place.lists_perches) {
        EXPECT_EQ(out.stdout_bytes, "");
      }
      const auto after = testkit::tree_state(home_.home());
      // Compared inside EXPECT_TRUE so that a failure prints only the difference and not both
      // trees in full.
      EXPECT_TRUE(before == after) << "changed below the home:\n" << testkit::tree_difference(before, after);
    }
  }
}

// The line feed must appear as the four characters \x0a and the escape byte as \x1b, while the
// printable [2J stays as it is. Printed raw, that sequence would clear the reader's terminal.
TEST_F(HostileIds, ARefusalShowsTheIdWithoutItsControlCharacters) {
  process::Output out = home_.run({"setup", "--", "a\nb\x1b[2J"});
  EXPECT_EQ(out.status.code(), 2);
  EXPECT_NE(out.stderr_bytes.find("'a\\x0ab\\x1b[2J'"), std::string::npos) << out.stderr_bytes;
  EXPECT_EQ(out.stderr_bytes.find('\x1b'), std::string::npos);
}

// Here the variable holds a valid session id and the bad value sits inside the file it leads to.
// That is a failed lookup of the caller, so the commands end with 1 and not with the 2 of a bad
// argument.
TEST_F(HostileIds, ASessionFileThatNamesAnInvalidPerchResolvesNoCaller) {
  for (const BadId& bad : bad_ids(home_)) {
    SCOPED_TRACE(bad.name);
    // The file is replaced before the snapshot is taken, so the test's own write does not count as
    // a change.
    write_file_atomic(home_.root() / "sessions" / "evil.json", session_file_text(bad.id));
    const auto before = testkit::tree_state(home_.home());
    // None of these command lines says who is calling, which forces pelk to look the caller up
    // through the session file. The first entry spells out its type because the loop deduces the
    // element type from it.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"deliver", "p"}, {"send", "p"}, {"reply", "s"}, {"reboot"}, {"live", "commune"}}) {
      process::Output out = home_.pelk(argv).env("PELK_SESSION_ID", "evil").input("body").output();
      EXPECT_EQ(out.status.code(), 1) << argv[0] << ": " << out.stderr_bytes;
      EXPECT_NE(out.stderr_bytes.find("Could not determine your perch"), std::string::npos) << out.stderr_bytes;
      EXPECT_NE(out.stderr_bytes.find("names an invalid perch id"), std::string::npos) << out.stderr_bytes;
    }
    // The hook ends with 0 all the same and reports that it found no parent, instead of using the
    // invalid name as one.
    process::Output hook = home_.pelk({"hook-subagent-start"}).input(payload("session_id", "evil")).output();
    EXPECT_EQ(hook.status.code(), 0);
    EXPECT_NE(hook.stderr_bytes.find("no_parent"), std::string::npos) << hook.stderr_bytes;
    const auto after = testkit::tree_state(home_.home());
    EXPECT_TRUE(before == after) << "changed below the home:\n" << testkit::tree_difference(before, after);
  }
}

TEST_F(HostileIds, StoreEntriesNamedWithInvalidIdsAreNeitherPerchesNorTouched) {
  const std::vector<std::string> names = {"-x", ".x", "a b", std::string(65, 'a')};
  for (const std::string& name : names) {
    // Seeding creates the directories directly. The record inside names the valid perch p, so only
    // the name of the directory can tell pelk to leave the entry alone.
    home_.seed(name, record("p", live_pid()));
    // A worker marked as working under a dead pid, and not ready, is the sort of entry a repair or
    // a cleanup might act on.
    home_.seed("p/nested/" + name, record("p-w1", kDeadPid, "working"), /*ready=*/false);
  }
  // The entries with those names, and nothing else: the commands below do write to p and s.
  auto invalid_entries = [&] {
    testkit::TreeState kept;
    for (const auto& [path, node] : testkit::tree_state(home_.home())) {
      for (const std::string& name : names) {
        // The snapshot's paths are relative to the home. No name in the list is a prefix of p or
        // s, so entries of the valid perches never get into the result.
        if (path.starts_with(".qev/pelkery/" + name) || path.starts_with(".qev/pelkery/p/nested/" + name))
          kept[path] = node;
      }
    }
    return kept;
  };
  const auto before = invalid_entries();
  // That is 28 entries. Without this check a wrong prefix above would compare two empty trees, and
  // the test would pass without having looked at anything.
  ASSERT_EQ(before.size(), 4u * (4 + 3));  // per name: two directories with inbox/ and info.json, one ready

  // The whole text is compared, so one extra line for an invalid name fails it. This has to run
  // before stop, which ends the ACTIVE state of both perches.
  EXPECT_EQ(home_.run({"list", "--all"}).stderr_bytes, "ACTIVE:p\nACTIVE:s\n");
  process::Output examined = home_.run({"doctor", "--fix"});
  EXPECT_EQ(examined.status.code(), 0) << examined.stderr_bytes;
  // The count of 2 shows that neither the top-level entries nor those nested below p were examined
  // as perches.
  EXPECT_NE(examined.stderr_bytes.find("doctor: healthy (2 perches checked)"), std::string::npos)
      << examined.stderr_bytes;
  EXPECT_EQ(home_.run({"stop", "--all"}).stderr_bytes, "STOPPED:p\nSTOPPED:s\nSTOPPED:all\n");
  EXPECT_EQ(home_.pelk({"cleanup-session"}).input(payload("session_id", "s")).output().status.code(), 0);
  const auto after = invalid_entries();
  EXPECT_TRUE(before == after) << testkit::tree_difference(before, after);
}

}  // namespace
}  // namespace pelk
