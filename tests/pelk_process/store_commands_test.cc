// The store commands run as the built pelk, against a store seeded in a temporary home:
// list, session-resume, cleanup-session, hook-subagent-start and doctor.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelk_process/pelk_testing.h"
#include "process/process.h"
#include "store/files.h"
#include "store/session.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using testing::kDeadPid;
using testing::live_pid;
using testing::record;

// Every path below a directory with the content of its files ("<dir>" for a directory).
using Tree = std::map<std::string, std::string>;

// Flattens a tree into a map that two == operands can compare: a directory d holding a file f
// gives "d" -> "<dir>" and "d/f" -> the file's content. A missing `dir` gives an empty map instead
// of an exception. Tests take one before a command and one after it to show that nothing was
// added, removed or rewritten.
Tree snapshot(const fs::path& dir) {
  Tree tree;
  std::error_code ec;
  // Both the constructor and increment(ec) report through ec, where the plain constructor and ++
  // would throw. An error ends the walk with what was gathered up to then.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Directories are told apart first, so that read_file is not tried on them. A file that cannot
    // be read still gets an entry, so its name takes part in the comparison.
    tree[rel] = it->is_directory() ? "<dir>" : read_file(it->path()).value_or("<gone>");
  }
  return tree;
}

// GoogleTest builds a new fixture object for each test, so home_ starts fresh and nothing carries
// over between tests. The helpers are thin views of home_: paths to seed and inspect directly, and
// commands that run the built pelk against the same store.
class StoreCommands : public ::testing::Test {
 protected:
  fs::path home() const { return home_.home(); }
  fs::path root() const { return home_.root(); }
  fs::path pelkery() const { return home_.pelkery(); }
  fs::path seed(const std::string& where, const std::string& text, bool ready = true) const {
    return home_.seed(where, text, ready);
  }

  process::Command pelk(const std::vector<std::string>& args) const { return home_.pelk(args); }
  // Standard input is given on every run, empty by default, so a command that reads a hook payload
  // gets an end of input and does not wait for one.
  process::Output run(const std::vector<std::string>& args, std::string input = "") const {
    return home_.run(args, std::move(input));
  }
  // Runs a sub-agent hook as the host would, with the payload on standard input. A std::nullopt
  // parent leaves PELK_PARENT_ID unset here, so the parent has to be found from the payload's
  // session. `event` switches the same call from the start hook to the stop hook.
  process::Output hook(const std::string& payload, std::optional<std::string> parent,
                       const std::string& event = "hook-subagent-start") const {
    process::Command command = pelk({event});
    if (parent) command.env("PELK_PARENT_ID", *parent);
    return command.input(payload).output();
  }

  testing::PelkHome home_;
};

// The runs share one home, so whatever an earlier command left would show in the checks after it.
// session-resume gets no payload here on purpose: with a session id and a working directory it
// takes a perch, as the census perch in a later test shows, and so would write.
TEST_F(StoreCommands, ReadOnlyCommandsCreateNothingOnAnEmptyHome) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"list"}, ""},
      {{"list", "--all", "--verbose"}, ""},
      {{"list", "--json"}, ""},
      {{"doctor"}, ""},
      {{"session-resume"}, ""},
      {{"cleanup-session"}, R"({"session_id":"s1"})"},
      {{"hook-subagent-start"}, R"({"session_id":"s1","agent_id":"a"})"},
      {{"hook-subagent-stop"}, R"({"session_id":"s1","agent_id":"a"})"},
      {{"cleanup-session"}, R"({"session_id":"s1","reason":"clear"})"},
  };
  for (const auto& [args, input] : runs) {
    process::Output out = run(args, input);
    EXPECT_EQ(out.status.code(), 0) << args[0] << "\n" << out.stderr_bytes;
    // An empty directory would be caught too, since snapshot records it as "<dir>".
    EXPECT_TRUE(snapshot(home()).empty()) << args[0] << " created something";
  }
  // Text for people goes to standard error and leaves standard output empty; with --json the
  // document goes to standard output, and an empty store gives an empty array rather than null or
  // no output.
  process::Output out = run({"list"});
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(out.stderr_bytes, "No online listeners. Pass --all to include offline.\n");
  EXPECT_EQ(nlohmann::json::parse(run({"list", "--json"}).stdout_bytes), nlohmann::json::parse(R"({"perches":[]})"));
}

// Being active takes both a ready marker and a running process. deadpid has the marker without the
// process, noready has the process without the marker, and broken has a record cut off in
// mid-object, so the three are offline for three different reasons.
TEST_F(StoreCommands, ListShowsLivePerchesAndWithAllTheOthers) {
  seed("alive", record("alive", live_pid()));
  fs::path inbox = seed("alive/nested/alive-w1", record("alive-w1", live_pid(), "working")) / "inbox";
  write_file_atomic(inbox / "m1", "one");
  write_file_atomic(inbox / "m2", "two");
  // Must not be counted: the inbox holds three files, and the pending=2 expected below comes from
  // m1 and m2.
  write_file_atomic(inbox / ".m3.tmp", "not yet a message");
  seed("deadpid", record("deadpid", "999999"));
  seed("noready", record("noready", live_pid()), /*ready=*/false);
  seed("broken", R"({"pelk_id":"broken","pid":)");
  Tree before = snapshot(home());

  process::Output terse = run({"list"});
  EXPECT_EQ(terse.status.code(), 0);
  EXPECT_EQ(terse.stderr_bytes, "ACTIVE:alive\nACTIVE:alive-w1\n");
  EXPECT_EQ(terse.stdout_bytes, "");

  process::Output all = run({"list", "--all"});
  EXPECT_EQ(all.status.code(), 0);
  // The whole output is compared, so the order is part of the check: active perches first, then
  // the offline ones, by id within both groups. The indexes into the JSON array below depend on
  // this order.
  EXPECT_EQ(all.stderr_bytes, "ACTIVE:alive\nACTIVE:alive-w1\nOFFLINE:broken\nOFFLINE:deadpid\nOFFLINE:noready\n");

  std::string verbose = run({"list", "--all", "--verbose"}).stderr_bytes;
  EXPECT_NE(verbose.find("ACTIVE:alive-w1 pending=2 deferred=0 listening=no {\"pelk_id\":\"alive-w1\""),
            std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("OFFLINE:broken pending=0 deferred=0 listening=no record unreadable: "), std::string::npos)
      << verbose;

  nlohmann::json doc = nlohmann::json::parse(run({"list", "--all", "--verbose", "--json"}).stdout_bytes);
  // An ASSERT because of the indexing that follows: `doc` is not const, and operator[] past the
  // end of a non-const JSON array would extend it with nulls instead of failing. By the order
  // above, index 1 is alive-w1 and index 2 is broken.
  ASSERT_EQ(doc.at("perches").size(), 5u);
  const nlohmann::json& worker = doc["perches"][1];
  EXPECT_EQ(worker.at("id"), "alive-w1");
  EXPECT_EQ(worker.at("status"), "active");
  EXPECT_EQ(worker.at("worker"), true);
  EXPECT_EQ(worker.at("parent"), "alive");
  EXPECT_EQ(worker.at("pending"), 2);
  EXPECT_EQ(worker.at("record").at("state"), "working");
  // A record that cannot be parsed still gets an entry in the array: `record` is null and the
  // reason stands in record_error.
  EXPECT_TRUE(doc["perches"][2].at("record").is_null());
  EXPECT_TRUE(doc["perches"][2].at("record_error").is_string());

  EXPECT_EQ(snapshot(home()), before) << "list is read-only";
}

TEST_F(StoreCommands, BrokenRecordsAndImpossiblePidsFailOnlyTheDoctor) {
  // The pids are chosen to mislead a liveness probe. To kill(), 0 means the caller's own process
  // group and -1 every process it may signal, so probing either can succeed; 4294967295 becomes -1
  // when cut to 32 bits. pidstr quotes the pid of a process that does run, so taking the string
  // for a number would make that perch active.
  const std::map<std::string, std::string> records = {
      {"empty", ""},
      {"half", R"({"pelk_id":"half","pid":12)"},
      {"types", R"({"pelk_id":["x"],"pid":"123","state":5})"},
      {"utf8", "{\"pelk_id\":\"\xc3\x28\",\"pid\":1}"},
      {"pid0", record("pid0", "0")},
      {"pidneg", record("pidneg", "-1")},
      {"pidmax", record("pidmax", "4294967295")},
      {"pidstr", record("pidstr", std::string("\"").append(live_pid()).append("\""))},
  };
  for (const auto& [id, text] : records) {
    // seed lays out the perch, then the file is rewritten byte by byte with "wb", which truncates
    // it. The length comes from text.size(), so the invalid UTF-8 goes in as it stands and the
    // entry named empty ends up as a file of zero bytes.
    fs::path dir = seed(id, "");
    std::FILE* f = std::fopen((dir / "info.json").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // The order matters. The lists run while no sound perch exists, session-resume then takes the
  // perch census, named after the last part of cwd, and cleanup-session retires it again. Without
  // that last step census would not be among the offline perches counted below.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"list"},
                                                                             {"list", "--all", "--verbose"},
                                                                             {"list", "--json", "--all", "--verbose"},
                                                                             {"session-resume"},
                                                                             {"cleanup-session"}}) {
    process::Output out = run(args, R"({"session_id":"other","cwd":"/home/someone/census"})");
    EXPECT_EQ(out.status.code(), 0) << args[0] << "\n" << out.stderr_bytes;
    EXPECT_EQ(out.stderr_bytes.find("ACTIVE:"), std::string::npos) << args[0] << "\n" << out.stderr_bytes;
  }
  // The doctor is the command that turns broken records into a failing exit status. Its offline
  // count is the eight seeded perches plus census, which makes 9.
  process::Output doctor = run({"doctor"});
  EXPECT_EQ(doctor.status.code(), 1);
  EXPECT_NE(doctor.stderr_bytes.find("unreadable perch records: 5"), std::string::npos) << doctor.stderr_bytes;
  // The session's own perch, taken at its start and retired at its end, is offline too.
  EXPECT_TRUE(path_exists(pelkery() / "census"));
  EXPECT_NE(doctor.stderr_bytes.find("offline perches: 9"), std::string::npos) << doctor.stderr_bytes;
}

// Workers are recognised in more than one way, and the seeds separate them: bird-w1 lies at the
// top level with a listener's state, so its id is what gives it away; bird-w2 is nested under its
// parent; helper has an ordinary id and place, and its state marks it.
TEST_F(StoreCommands, SessionResumeNamesTopLevelPerchesButNoWorker) {
  seed("bird", record("bird", "999999", "listener", "s1"));
  seed("bird-w1", record("bird-w1", "999999", "listener", "s1"));  // flat, beside its parent
  seed("bird/nested/bird-w2", record("bird-w2", live_pid(), "working"));
  seed("helper", record("helper", live_pid(), "working"));  // a worker by state
  seed("owl", record("owl", live_pid(), "listener", "s2"));
  process::Output out = run({"session-resume"}, R"({"session_id":"s2","source":"resume"})");
  EXPECT_EQ(out.status.code(), 0);
  nlohmann::json doc = nlohmann::json::parse(out.stdout_bytes);
  EXPECT_EQ(doc.at("hookSpecificOutput").at("hookEventName"), "SessionStart");
  std::string context = doc["hookSpecificOutput"].at("additionalContext");
  EXPECT_NE(context.find("bird (offline, session s1)"), std::string::npos) << context;
  EXPECT_NE(context.find("owl (active, this session)"), std::string::npos) << context;
  // Searched for in the whole of standard output and not just in the context string, so a worker
  // named in another field would fail the test as well.
  for (const char* worker : {"bird-w1", "bird-w2", "helper"}) {
    EXPECT_EQ(out.stdout_bytes.find(worker), std::string::npos) << worker;
  }

  // A payload that does not parse costs the hook its session, not its answer: the exit status
  // stays 0, a notice goes to standard error, and the context is still written.
  process::Output malformed = run({"session-resume"}, "{not json");
  EXPECT_EQ(malformed.status.code(), 0);
  EXPECT_NE(malformed.stderr_bytes.find("ignoring the payload"), std::string::npos);
  EXPECT_NE(malformed.stdout_bytes.find("bird"), std::string::npos) << "the perches are still named";
}

// Three perches belong to s1 by different routes: mine by its record, mine-w1 by lying under mine
// although its own record says s1-sub, and named through the session file. theirs belongs to s2
// and shows that the cleanup stops at the session it was given.
TEST_F(StoreCommands, CleanupSessionRetiresTheSessionsPerchesAndKeepsTheirMessages) {
  fs::path mine = seed("mine", record("mine", live_pid(), "listener", "s1"));
  write_file_atomic(mine / "inbox/m1", "kept");
  seed("mine/nested/mine-w1", record("mine-w1", live_pid(), "working", "s1-sub"));
  seed("named", record("named", live_pid(), "listener", ""));  // only the session file names it
  seed("theirs", record("theirs", live_pid(), "listener", "s2"));
  write_session_file(StateRoot(root()), "s1", "named");
  write_session_file(StateRoot(root()), "s2", "theirs");

  process::Output out = run({"cleanup-session"}, R"({"session_id":"s1","reason":"exit"})");
  EXPECT_EQ(out.status.code(), 0);
  EXPECT_EQ(out.stderr_bytes, "STOPPED:mine\nSTOPPED:mine-w1\nSTOPPED:named\n");
  // Retiring has two visible effects, the ready marker removed and the state in the record set to
  // stopped; the perch's directory and inbox stay. The text searched for has no space after the
  // colon, so it depends on the record being written as compact JSON.
  for (const char* dir : {"mine", "mine/nested/mine-w1", "named"}) {
    EXPECT_FALSE(path_exists(pelkery() / dir / "ready")) << dir;
    EXPECT_NE(read_file(pelkery() / dir / "info.json")->find(R"("state":"stopped")"), std::string::npos) << dir;
  }
  EXPECT_EQ(read_file(mine / "inbox/m1"), "kept");
  EXPECT_FALSE(path_exists(root() / "sessions/s1.json"));
  EXPECT_TRUE(path_exists(pelkery() / "theirs/ready"));
  EXPECT_TRUE(path_exists(root() / "sessions/s2.json"));

  // Without a payload the session comes from PELK_SESSION_ID.
  process::Output from_env = pelk({"cleanup-session"}).env("PELK_SESSION_ID", "s2").input("").output();
  EXPECT_EQ(from_env.status.code(), 0);
  EXPECT_EQ(from_env.stderr_bytes, "STOPPED:theirs\n");

  // A perch that another session took over is that session's now, whatever the old file says.
  seed("taken", record("taken", live_pid(), "listener", "s4"));
  write_session_file(StateRoot(root()), "s3", "taken");
  write_session_file(StateRoot(root()), "s4", "taken");
  // Nothing is printed because taken's record names s4, yet the stale file of s3 is removed all
  // the same. s4's file names the same perch, and its own cleanup then retires it.
  EXPECT_EQ(run({"cleanup-session"}, R"({"session_id":"s3"})").stderr_bytes, "");
  EXPECT_TRUE(path_exists(pelkery() / "taken/ready"));
  EXPECT_FALSE(path_exists(root() / "sessions/s3.json"));
  EXPECT_EQ(run({"cleanup-session"}, R"({"session_id":"s4"})").stderr_bytes, "STOPPED:taken\n");
}

TEST_F(StoreCommands, CleanupSessionTouchesNothingOnAHostileOrMalformedPayload) {
  seed("p", record("p", live_pid(), "listener", "s1"));
  write_session_file(StateRoot(root()), "s1", "p");
  Tree before = snapshot(home());
  // PELK_SESSION_ID holds the valid s1 in these runs, and s1 has a perch that could be retired. A
  // payload that is present but unusable must therefore not fall back to the environment, as an
  // empty one does.
  for (const std::string& payload :
       {std::string(R"({"session_id":"../s1"})"), std::string("{"), std::string(R"({"session_id":7})")}) {
    process::Output out = pelk({"cleanup-session"}).env("PELK_SESSION_ID", "s1").input(payload).output();
    EXPECT_EQ(out.status.code(), 0) << payload;
    EXPECT_NE(out.stderr_bytes.find("nothing retired"), std::string::npos) << payload << "\n" << out.stderr_bytes;
  }
  // The other way round: the payload is empty, so the environment is consulted, and the id found
  // there is refused. The snapshot after it covers this run and the three before it.
  process::Output hostile_env = pelk({"cleanup-session"}).env("PELK_SESSION_ID", "../s1").input("").output();
  EXPECT_EQ(hostile_env.status.code(), 0);
  EXPECT_EQ(snapshot(home()), before);
}

TEST_F(StoreCommands, SubagentHookCreatesANestedWorkerForTheHost) {
  seed("par", record("par", live_pid(), "listener", "s1"));
  write_session_file(StateRoot(root()), "s1", "par");
  // The counter holds the last number given out: from 0 the first hook makes par-w1 and the second
  // par-w2, after which the file reads 2.
  write_file_atomic(pelkery() / "par/.working-counter", "0");

  process::Output first =
      hook(R"({"session_id":"s1","cwd":".","hook_event_name":"SubagentStart","agent_id":"ag-1"})", "par");
  EXPECT_EQ(first.status.code(), 0) << first.stderr_bytes;
  EXPECT_EQ(first.stderr_bytes, "WORKER:par-w1\n");
  nlohmann::json doc = nlohmann::json::parse(first.stdout_bytes);
  EXPECT_EQ(doc.at("hookSpecificOutput").at("hookEventName"), "SubagentStart");
  std::string context = doc["hookSpecificOutput"].at("additionalContext");
  EXPECT_NE(context.find("par-w1"), std::string::npos) << context;
  // The new sub-agent is told how to report back: the recipient par comes first, then its own id
  // as the sender.
  EXPECT_NE(context.find("pelk send par par-w1"), std::string::npos) << context;

  Record worker = Record::parse(*read_file(pelkery() / "par/nested/par-w1/info.json"));
  EXPECT_EQ(worker.state(), "working");
  EXPECT_EQ(worker.session_id(), "s1");
  // The test process starts the hook directly, so it plays the host here, and its pid is the one
  // the worker's record must hold.
  EXPECT_EQ(worker.pid(), ::getpid()) << "the worker belongs to the process that ran the hook";
  EXPECT_TRUE(path_exists(pelkery() / "par/nested/par-w1/ready"));
  EXPECT_TRUE(is_dir(pelkery() / "par/nested/par-w1/inbox"));

  // Without PELK_PARENT_ID the payload's session file names the parent.
  process::Output second = hook(R"({"session_id":"s1","agent_id":"ag-2"})", std::nullopt);
  EXPECT_EQ(second.stderr_bytes, "WORKER:par-w2\n");
  EXPECT_EQ(read_file(pelkery() / "par/.working-counter"), "2");
  // Workers go under par/nested; a directory of the same name at the top level would mean that
  // they were made flat.
  EXPECT_FALSE(path_exists(pelkery() / "par-w1"));
  EXPECT_FALSE(path_exists(pelkery() / "par-w2"));
}

TEST_F(StoreCommands, SubagentHookWithoutAParentCreatesNothing) {
  seed("par", record("par", live_pid()));
  seed("par/nested/par-w1", record("par-w1", live_pid(), "working"));
  Tree before = snapshot(home());
  // `notice` is a part of the one line expected on standard error. Several cases pass the valid
  // parent par together with a bad payload, so a usable PELK_PARENT_ID does not make up for an
  // unreadable payload or a refused session id. In others the parent itself is at fault: no such
  // perch, a worker, or an id that is no valid name.
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> parent;
    const char* notice;
  } cases[] = {
      {"no parent, no session", R"({"agent_id":"a"})", std::nullopt, "no_parent"},
      {"session without a file", R"({"session_id":"nosuch"})", std::nullopt, "no_parent"},
      {"parent is not a perch", R"({"session_id":"s1"})", "ghost", "no_parent"},
      {"parent is a worker", R"({"session_id":"s1"})", "par-w1", "no_parent"},
      {"empty payload", "", "par", "no worker created"},
      {"not JSON", "{\"session_id\":", "par", "no worker created"},
      {"not an object", "[\"par\"]", "par", "no worker created"},
      {"parent ../x", R"({"session_id":"s1"})", "../x", "invalid PELK_PARENT_ID"},
      {"parent /abs", R"({"session_id":"s1"})", "/abs", "invalid PELK_PARENT_ID"},
      {"parent with newline", R"({"session_id":"s1"})", "par\nx", "invalid PELK_PARENT_ID"},
      {"parent of 300 chars", R"({"session_id":"s1"})", std::string(300, 'p'), "invalid PELK_PARENT_ID"},
      {"session ../x", R"({"session_id":"../x"})", std::nullopt, "invalid hook payload session_id"},
      {"session /abs", R"({"session_id":"/abs"})", "par", "invalid hook payload session_id"},
      {"session with newline", R"({"session_id":"s\n1"})", "par", "invalid hook payload session_id"},
      {"session of 300 chars", R"({"session_id":")" + std::string(300, 's') + R"("})", "par", "invalid hook payload"},
  };
  // A refused hook still exits 0 and leaves standard output empty, so the host gets neither a
  // failure nor a context. `before` is taken once for the whole table, so a change made by one
  // case would show in the cases after it as well.
  for (const Case& c : cases) {
    process::Output out = hook(c.payload, c.parent);
    EXPECT_EQ(out.status.code(), 0) << c.name;
    EXPECT_EQ(out.stdout_bytes, "") << c.name;
    EXPECT_NE(out.stderr_bytes.find(c.notice), std::string::npos) << c.name << "\n" << out.stderr_bytes;
    // Counting line feeds matters for the ids that contain one: "par\nx" or "s\n1" printed raw in
    // the notice would make it two lines.
    EXPECT_EQ(std::count(out.stderr_bytes.begin(), out.stderr_bytes.end(), '\n'), 1) << c.name << ": one line";
    EXPECT_EQ(snapshot(home()), before) << c.name;
  }
}

// The agent id is the key that makes the start hook repeatable: the same id gives the same worker
// back, and another id gets the next number.
TEST_F(StoreCommands, OneWorkerPerAgentIdWhateverItsText) {
  seed("par", record("par", live_pid(), "listener", "s1"));
  write_file_atomic(pelkery() / "par/.working-counter", "0");
  // The host's ids are free text: stored as data, never a path.
  const std::string agent = "../../x y/\xc3\xa9\\n";
  // Built with dump() because the id holds a backslash, which has to be escaped in JSON. Joined in
  // by hand, the backslash and the n after it would be read back as a line feed, and the
  // comparison with `agent` below would fail.
  const std::string payload = nlohmann::json{{"session_id", "s1"}, {"agent_id", agent}}.dump();

  EXPECT_EQ(hook(payload, "par").stderr_bytes, "WORKER:par-w1\n");
  EXPECT_EQ(Record::parse(*read_file(pelkery() / "par/nested/par-w1/info.json")).agent_id(), agent);
  Tree once = snapshot(home());

  // The repeated start prints the same marker and context but writes nothing, the counter
  // included. That is why the next new agent becomes par-w2 and not par-w3.
  process::Output again = hook(payload, "par");
  EXPECT_EQ(again.stderr_bytes, "WORKER:par-w1\n") << "a second start of the same sub-agent";
  EXPECT_NE(again.stdout_bytes.find("par-w1"), std::string::npos) << again.stdout_bytes;
  EXPECT_EQ(snapshot(home()), once);

  EXPECT_EQ(hook(R"({"session_id":"s1","agent_id":"other"})", "par").stderr_bytes, "WORKER:par-w2\n");
  std::set<std::string> entries;
  // Had the id been used as a path, one of its parts would have become a directory called "x y",
  // so the names below the root are collected and searched for it.
  for (const auto& entry : fs::recursive_directory_iterator(root())) entries.insert(entry.path().filename());
  EXPECT_FALSE(entries.count("x y")) << "the agent id named no path";
}

TEST_F(StoreCommands, SubagentStopRetiresTheWorkerAndKeepsItsMessages) {
  seed("par", record("par", live_pid(), "listener", "s1"));
  write_session_file(StateRoot(root()), "s1", "par");
  // No counter file is seeded here, and numbering still begins at 1. The parent comes from s1's
  // session file, since no PELK_PARENT_ID is set.
  ASSERT_EQ(hook(R"({"session_id":"s1","agent_id":"ag-1"})", std::nullopt).stderr_bytes, "WORKER:par-w1\n");
  // par is the perch of the live session s1: only that session may send as it.
  ASSERT_EQ(
      pelk({"send", "par-w1", "par"}).env("PELK_SESSION_ID", "s1").input("for the worker\n").output().status.code(), 0);
  EXPECT_EQ(run({"list"}).stderr_bytes, "ACTIVE:par\nACTIVE:par-w1\n");

  // The payload is the one used for the start; the third argument makes this the stop hook. The
  // worker to retire is found by session and agent id, as the payload holds no worker name.
  process::Output stopped = hook(R"({"session_id":"s1","agent_id":"ag-1"})", std::nullopt, "hook-subagent-stop");
  EXPECT_EQ(stopped.status.code(), 0);
  EXPECT_EQ(stopped.stderr_bytes, "STOPPED:par-w1\n");
  const fs::path worker = pelkery() / "par/nested/par-w1";
  EXPECT_FALSE(path_exists(worker / "ready"));
  EXPECT_EQ(Record::parse(*read_file(worker / "info.json")).state(), "stopped");
  EXPECT_EQ(run({"list", "--all"}).stderr_bytes, "ACTIVE:par\nOFFLINE:par-w1\n");
  // Retired is not orphaned: the doctor leaves it, and its message, where they are.
  process::Output doctor = run({"doctor", "--fix"});
  EXPECT_EQ(doctor.status.code(), 0) << doctor.stderr_bytes;
  EXPECT_NE(doctor.stderr_bytes.find("par-w1: retired worker"), std::string::npos) << doctor.stderr_bytes;
  // The message sent before the stop is still in the inbox after the refused poll, as the count on
  // the next line shows: stopping a worker neither delivers nor drops what it had waiting.
  EXPECT_EQ(run({"poll", "par-w1", "--once"}).status.code(), 1) << "a stopped perch is not polled";
  EXPECT_EQ(testkit::entry_names(worker / "inbox").size(), 1u);

  // An unknown agent, a missing agent id and a cut-off payload all retire nothing. par is still
  // active and belongs to s1, so a stop that fell back to the whole session would show in the
  // snapshot.
  Tree before = snapshot(home());
  for (const std::string& payload : {std::string(R"({"session_id":"s1","agent_id":"unknown"})"),
                                     std::string(R"({"session_id":"s1"})"), std::string("{")}) {
    process::Output out = hook(payload, std::nullopt, "hook-subagent-stop");
    EXPECT_EQ(out.status.code(), 0) << payload;
    EXPECT_NE(out.stderr_bytes.find("nothing retired"), std::string::npos) << payload << "\n" << out.stderr_bytes;
  }
  EXPECT_EQ(snapshot(home()), before);
}

// The host runs each hook through a shell of its own that ends with it: a worker must belong to
// the host, or it is born offline and the doctor would sweep it while its sub-agent runs.
TEST_F(StoreCommands, AWorkerStartedThroughAShellBelongsToTheHost) {
  seed("par", record("par", live_pid(), "listener", "s1"));
  // The commands after the hook keep the shell alive as its parent: many shells replace themselves
  // with the last command of a -c line, and then there would be no shell in between. The hook's
  // exit status is passed on, and the single quotes keep a path with spaces in one piece.
  const std::string hook_line = std::string("'") + PELK_LOCATION + "' hook-subagent-start; status=$?; exit $status";
  struct Case {
    const char* name;
    std::optional<std::string> host_variable;
  } cases[] = {{"found through the shell", std::nullopt}, {"named by the host", live_pid()}};
  // Counts across both cases, which share one home: the first sends agent id a1 and expects
  // par-w1, the second sends a2 and expects par-w2. Reusing an agent id would give the first
  // worker back.
  int n = 0;
  for (const Case& c : cases) {
    // This command is not made by home_.pelk, so the store has to be named through QEV_HOME.
    // PELK_SESSION_ID and CLAUDE_PID are removed because the test may itself run inside a session,
    // and an inherited CLAUDE_PID would spoil the case that is meant to do without it.
    process::Command command("/bin/sh");
    command.args({"-c", hook_line})
        .env("QEV_HOME", root().string())
        .env("PELK_PARENT_ID", "par")
        .env_remove("PELK_SESSION_ID")
        .env_remove("CLAUDE_PID");
    if (c.host_variable) command.env("CLAUDE_PID", *c.host_variable);
    process::Output out = command.input(R"({"session_id":"s1","agent_id":"a)" + std::to_string(++n) + "\"}").output();
    const std::string id = "par-w" + std::to_string(n);
    EXPECT_EQ(out.stderr_bytes, "WORKER:" + id + "\n") << c.name;
    // The chain is test, shell, pelk. The recorded pid must be the test's and not that of the
    // shell, which is the hook's direct parent and is gone by the time the record is read.
    EXPECT_EQ(Record::parse(*read_file(pelkery() / "par/nested" / id / "info.json")).pid(), ::getpid()) << c.name;
  }
  // Both shells have ended by now, so the workers can be active only because their records name a
  // process that still runs.
  EXPECT_EQ(run({"list"}).stderr_bytes, "ACTIVE:par\nACTIVE:par-w1\nACTIVE:par-w2\n");
  EXPECT_EQ(run({"doctor"}).status.code(), 0);

  // A CLAUDE_PID that names a process but no ancestor of the hook is not believed.
  process::Child stranger = process::Command("sleep").arg("30").spawn();
  process::Output named = pelk({"hook-subagent-start"})
                              .env("PELK_PARENT_ID", "par")
                              .env("CLAUDE_PID", std::to_string(stranger.id()))
                              .input(R"({"session_id":"s1","agent_id":"a3"})")
                              .output();
  // Killed only after the hook has finished, so the pid named a running process throughout; what
  // rules it out is that it is no ancestor. The wait then reaps it.
  stranger.kill();
  stranger.wait();
  EXPECT_EQ(named.stderr_bytes, "WORKER:par-w3\n");
  EXPECT_EQ(Record::parse(*read_file(pelkery() / "par/nested/par-w3/info.json")).pid(), ::getpid());
}

TEST_F(StoreCommands, SessionResumeExportsTheSessionToTheHostOnce) {
  // pelk appends to a file that the host owns and later sources in a shell, so what stands in it
  // has to survive and the result has to stay valid shell.
  const fs::path env_file = home() / "session-env" / "sessionstart-hook-0.sh";
  fs::create_directories(env_file.parent_path());
  write_file_atomic(env_file, "export FOO=1");  // the host's, without a final line feed
  auto resume = [&](const std::string& payload) {
    return pelk({"session-resume"}).env("CLAUDE_ENV_FILE", env_file.string()).input(payload).output();
  };
  process::Output first =
      resume(R"({"session_id":"s-1.a","source":"startup","hook_event_name":"SessionStart","cwd":"/srv/web"})");
  EXPECT_EQ(first.status.code(), 0) << first.stderr_bytes;
  // The existing line had no line feed at its end, so one is added before the export; otherwise
  // the two would run together as "export FOO=1export PELK_SESSION_ID=...".
  EXPECT_EQ(read_file(env_file), "export FOO=1\nexport PELK_SESSION_ID='s-1.a'\n");
  std::string context = nlohmann::json::parse(first.stdout_bytes)["hookSpecificOutput"]["additionalContext"];
  // The perch name web is the last part of the cwd /srv/web in the payload. The call is matched as
  // literal text, so its spacing and the order of its fields are part of the check.
  EXPECT_NE(
      context.find(
          R"({"description": "pelk messages for web", "timeout_ms": 1800000, "command": "pelk watch web --setup"})"),
      std::string::npos)
      << context;

  EXPECT_EQ(resume(R"({"session_id":"s-1.a","source":"compact"})").status.code(), 0);
  EXPECT_EQ(read_file(env_file), "export FOO=1\nexport PELK_SESSION_ID='s-1.a'\n") << "no second line";
  // Reads the file the way a shell would: "sh" becomes $0 and the path $1, and the id must come
  // back without its quotes.
  process::Output sourced = process::Command("/bin/sh")
                                .args({"-c", ". \"$1\" && printf %s \"$PELK_SESSION_ID\"", "sh", env_file.string()})
                                .output();
  EXPECT_EQ(sourced.stdout_bytes, "s-1.a");

  // No session id, or a refused one: the file is left alone.
  for (const char* payload : {"", R"({"source":"startup"})", R"({"session_id":"a'b"})"}) {
    // The id a'b would end the single-quoted value in the export line early. It is refused, and
    // the hook still exits 0.
    EXPECT_EQ(resume(payload).status.code(), 0) << payload;
  }
  EXPECT_EQ(read_file(env_file), "export FOO=1\nexport PELK_SESSION_ID='s-1.a'\n");

  // The directory exists but the file does not: it is created, and with nothing before it the
  // export line starts at the first byte, with no blank line ahead.
  const fs::path fresh = home() / "session-env" / "new.sh";
  EXPECT_EQ(pelk({"session-resume"})
                .env("CLAUDE_ENV_FILE", fresh.string())
                .input(R"({"session_id":"s2"})")
                .output()
                .status.code(),
            0);
  EXPECT_EQ(read_file(fresh), "export PELK_SESSION_ID='s2'\n");
}

// A clear ends one session and starts another in the same host, so the perch has to outlive the
// gap. cleanup-session with the reason "clear" leaves the perches active, and session-resume with
// the source "clear" then moves the perch to the new id. The test process runs both hooks and so
// stands for the one host.
TEST_F(StoreCommands, AClearedSessionPassesItsPerchToTheHostsNextSession) {
  seed("lead", record("lead", live_pid(), "listener", "s1"));
  seed("lead/nested/lead-w1", record("lead-w1", live_pid(), "working", "s1"));
  write_session_file(StateRoot(root()), "s1", "lead");

  process::Output ended = run({"cleanup-session"}, R"({"session_id":"s1","reason":"clear"})");
  EXPECT_EQ(ended.status.code(), 0);
  EXPECT_EQ(ended.stderr_bytes.find("STOPPED:"), std::string::npos) << "clear retires nothing: " << ended.stderr_bytes;
  EXPECT_EQ(run({"list"}).stderr_bytes, "ACTIVE:lead\nACTIVE:lead-w1\n");

  process::Output started = run({"session-resume"}, R"({"session_id":"s2","source":"clear"})");
  std::string context = nlohmann::json::parse(started.stdout_bytes)["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(context.find("Your pelk perch in this session is lead."), std::string::npos) << context;
  // The handover replaces the session file: s2's now names lead and s1's is gone, so two sessions
  // do not claim the perch at once.
  EXPECT_EQ(read_session_file(StateRoot(root()), "s2"), "lead");
  EXPECT_FALSE(path_exists(root() / "sessions/s1.json"));

  // The agent's commands without ids find the same perch.
  process::Output sent = pelk({"send", "lead"}).env("PELK_SESSION_ID", "s2").input("after the clear\n").output();
  EXPECT_EQ(sent.status.code(), 0) << sent.stderr_bytes;
  // rfind with position 0 can match only at the start, so this checks the first line and leaves
  // room for further lines after it.
  EXPECT_EQ(sent.stderr_bytes.rfind("SENT:lead\n", 0), 0u) << sent.stderr_bytes;

  // The new session's end retires what the old one had.
  EXPECT_EQ(run({"cleanup-session"}, R"({"session_id":"s2","reason":"logout"})").stderr_bytes,
            "STOPPED:lead\nSTOPPED:lead-w1\n");
  // The message sent after the clear is still waiting, as retiring a perch does not empty its
  // inbox.
  EXPECT_EQ(testkit::entry_names(pelkery() / "lead/inbox").size(), 1u);
}

// The same two steps as in the test before, but with different hosts. The cleanup runs under the
// test process, while the resume names the test's parent in CLAUDE_PID: a true ancestor of the
// hook, so it is believed, but not the process that cleared. The perch stays with s1, whose
// session file is kept.
TEST_F(StoreCommands, AClearOfAnotherHostPassesNothingOn) {
  seed("lead", record("lead", live_pid(), "listener", "s1"));
  write_session_file(StateRoot(root()), "s1", "lead");
  ASSERT_EQ(run({"cleanup-session"}, R"({"session_id":"s1","reason":"clear"})").status.code(), 0);
  // Another host: CLAUDE_PID names an ancestor of this hook that is not the one that cleared.
  process::Output other = pelk({"session-resume"})
                              .env("CLAUDE_PID", std::to_string(::getppid()))
                              .input(R"({"session_id":"s2","source":"clear"})")
                              .output();
  EXPECT_EQ(other.status.code(), 0);
  EXPECT_NE(read_session_file(StateRoot(root()), "s2"), "lead") << "the new session takes a perch of its own";
  EXPECT_TRUE(path_exists(root() / "sessions/s1.json"));
}

// Sixteen hooks race for the counter of one parent. Two that read the same value would claim the
// same name, and a lost update would leave the counter below 16; the checks at the end look for
// both.
TEST_F(StoreCommands, ConcurrentHookCallsForOneParentGetDistinctWorkers) {
  seed("par", record("par", live_pid()));
  write_file_atomic(pelkery() / "par/.working-counter", "0");
  constexpr int kHooks = 16;
  std::vector<process::Child> children;
  for (int i = 0; i < kHooks; ++i) {
    children.push_back(pelk({"hook-subagent-start"})
                           .env("PELK_PARENT_ID", "par")
                           .stdin_mode(process::Stdio::Piped)
                           .stdout_mode(process::Stdio::Piped)
                           .stderr_mode(process::Stdio::Piped)
                           .spawn());
  }
  // All of them are running before any is given its payload.
  for (int i = 0; i < kHooks; ++i) {
    // The handle is local to the pass, so it is given up before the next child gets its payload.
    // The payload is a few dozen bytes, far below what a pipe holds, so a single write takes it
    // whole.
    std::optional<process::Fd> in = children[i].take_stdin();
    ASSERT_TRUE(in);
    std::string payload = R"({"session_id":"s1","agent_id":"a)" + std::to_string(i) + R"("})";
    ASSERT_EQ(::write(in->get(), payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  }
  // A set, because which hook gets which number is up to the race. Two equal markers would
  // collapse into one, leaving fewer than the 16 expected.
  std::set<std::string> markers;
  for (process::Child& child : children) {
    process::Output out = child.wait_with_output();
    EXPECT_EQ(out.status.code(), 0);
    markers.insert(out.stderr_bytes);
  }
  std::set<std::string> expected_markers, expected_dirs, dirs;
  for (int i = 1; i <= kHooks; ++i) {
    expected_markers.insert("WORKER:par-w" + std::to_string(i) + "\n");
    expected_dirs.insert("par-w" + std::to_string(i));
  }
  for (const auto& entry : fs::directory_iterator(pelkery() / "par/nested")) dirs.insert(entry.path().filename());
  EXPECT_EQ(markers, expected_markers);
  EXPECT_EQ(dirs, expected_dirs);
  // Ends at exactly 16: no number was lost to a race, and none was skipped.
  EXPECT_EQ(read_file(pelkery() / "par/.working-counter"), std::to_string(kHooks));
}

// p-w2 is an orphan: a worker in the state working, with no ready marker and a process that does
// not run. p-w1 differs in having both, and must stay where it is through the fix.
TEST_F(StoreCommands, DoctorReportsAndFixMovesOrphansWithTheirMessages) {
  seed("p", record("p", live_pid()));
  seed("p/nested/p-w1", record("p-w1", live_pid(), "working"));
  fs::path orphan = seed("p/nested/p-w2", record("p-w2", kDeadPid, "working"), /*ready=*/false);
  write_file_atomic(orphan / "inbox/m1", "still wanted\n");
  Tree before = snapshot(home());

  // Without --fix an orphan is reported through the text and exit status 1, and the tree is left
  // alone. The fix run then exits 0, as what it found has been dealt with.
  process::Output report = run({"doctor"});
  EXPECT_EQ(report.status.code(), 1);
  EXPECT_NE(report.stderr_bytes.find(
                "orphan worker perches detected: 1\n  p-w2: no ready marker; pid 4294967295 not running\n"),
            std::string::npos)
      << report.stderr_bytes;
  EXPECT_EQ(report.stdout_bytes, "");
  EXPECT_EQ(snapshot(home()), before) << "doctor without --fix is read-only";

  process::Output fix = run({"doctor", "--fix"});
  EXPECT_EQ(fix.status.code(), 0) << fix.stderr_bytes;
  // The name in the trash is the perch's id, a dot and a suffix the test does not know. It
  // therefore matches the text up to the dot and finds the directory by listing the trash.
  EXPECT_NE(fix.stderr_bytes.find("moved p-w2 to " + (root() / "trash").string() + "/p-w2."), std::string::npos)
      << fix.stderr_bytes;
  EXPECT_FALSE(path_exists(orphan));
  EXPECT_TRUE(path_exists(pelkery() / "p/nested/p-w1/info.json"));
  std::vector<fs::path> trashed;
  for (const auto& entry : fs::directory_iterator(root() / "trash")) trashed.push_back(entry.path());
  // An ASSERT, since trashed[0] is read next; it also shows that the orphan was the one thing
  // moved.
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(read_file(trashed[0] / "inbox/m1"), "still wanted\n");

  process::Output healthy = run({"doctor"});
  EXPECT_EQ(healthy.status.code(), 0);
  // The two perches are p and p-w1: what lies in the trash is no longer counted. Removing p/nested
  // leaves p alone, which brings out the singular wording.
  EXPECT_NE(healthy.stderr_bytes.find("doctor: healthy (2 perches checked)"), std::string::npos)
      << healthy.stderr_bytes;

  fs::remove_all(pelkery() / "p/nested");
  process::Output one = run({"doctor"});
  EXPECT_NE(one.stderr_bytes.find("doctor: healthy (1 perch checked)"), std::string::npos) << one.stderr_bytes;
}

// Exit status 2 is kept apart from the doctor's 1 for what it finds in the store. The hook
// commands, which exit 0 even on a payload they cannot use, also fail here, because the fault is
// in their arguments.
TEST_F(StoreCommands, UsageErrorsOfTheCommandLineExitTwo) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"list", "--bogus"}, {"doctor", "extra"}, {"hook-subagent-start", "extra"}, {"session-resume", "--x"}}) {
    process::Output out = run(args);
    EXPECT_EQ(out.status.code(), 2) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace pelk
