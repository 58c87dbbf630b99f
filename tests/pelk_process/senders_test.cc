// Who may send as whom, through the built pelk: deliver (its direct path too), send, reply and
// live commune, from a session (PELK_SESSION_ID) and from a plain shell; what is refused says why
// and writes nothing, and what is sent records how its sender was established.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelk_process/pelk_testing.h"
#include "store/files.h"
#include "store/message.h"
#include "store/session.h"

namespace pelk {
namespace {

using namespace testing;

// The header of the newest message in `perch`'s inbox.
std::optional<MessageHeader> newest(const fs::path& perch) {
  // Takes the last name as the newest message, so it relies on entry_names giving the names in
  // order and on message file names sorting by arrival. An empty inbox yields std::nullopt, which
  // a caller has to rule out before it dereferences the result.
  const std::vector<std::string> names = testkit::entry_names(perch / "inbox");
  if (names.empty()) return std::nullopt;
  return parse_message(read_file(perch / "inbox" / names.back()).value()).header;
}

// One home serves the whole table. Session S has lead and its nested worker lead-w1, session T has
// other, and no session file names free, box or lead-psyche. A row picks a caller by setting
// PELK_SESSION_ID or leaving it alone, and a sender by the id in argv or by giving none.
TEST(Senders, EachCommandChecksItsSenderAndRecordsHowItWasEstablished) {
  PelkHome home;
  home.seed("lead", record("lead", live_pid(), "listener", "S"));
  home.seed("lead/nested/lead-w1", record("lead-w1", live_pid(), "working", "S"));
  home.seed("other", record("other", live_pid(), "listener", "T"));
  home.seed("free", record("free", live_pid(), "listener", ""));
  home.seed("box", record("box", live_pid(), "listener", ""));
  home.seed("lead-psyche", record("lead-psyche", live_pid(), "listener", ""));
  const StateRoot root(home.root());
  // These files tie S to lead and T to other. Rows such as {"send", "box"} give no sender, so the
  // session id is what pelk has to find lead by.
  write_session_file(root, "S", "lead");
  write_session_file(root, "T", "other");
  // lead has a message from box, to reply to.
  ASSERT_EQ(home.run({"deliver", "lead", "box"}, "to lead\n").status.code(), 0);

  // `by` decides which half of the checks a row gets: unset means refused, with the tree
  // unchanged; set means one new message at `to`. For a refused row `to` is not checked, which is
  // why the row aimed at carol@c can still say box.
  struct Row {
    const char* what;
    std::vector<std::string> argv;
    std::optional<std::string> session;
    int exit_code;
    std::string says;               // on standard error
    std::string to = "box";         // where a message lands
    std::optional<std::string> by;  // how its sender was established; unset: nothing lands
  } rows[] = {
      {"send naming the session's own perch", {"send", "box", "lead"}, "S", 0, "SENT:box", "box", "session"},
      {"send as the caller's own perch", {"send", "box"}, "S", 0, "SENT:box", "box", "session"},
      {"a sub-agent naming its worker", {"send", "box", "lead-w1"}, "S", 0, "SENT:box", "box", "session"},
      {"deliver, direct path, as another live session's perch",
       {"deliver", "box", "other"},
       "S",
       1,
       "the sender 'other' is the perch of session T",
       "box",
       std::nullopt},
      {"send from session T as a worker of session S",
       {"send", "box", "lead-w1"},
       "T",
       1,
       "session S",
       "box",
       std::nullopt},
      {"deliver from a plain shell as a live session's perch",
       {"deliver", "box", "lead"},
       std::nullopt,
       1,
       "session S",
       "box",
       std::nullopt},
      {"deliver from a plain shell as a perch of no session",
       {"deliver", "box", "free"},
       std::nullopt,
       0,
       "SENT:box",
       "box",
       "name"},
      {"deliver from a plain shell as no perch at all",
       {"deliver", "box", "nobody"},
       std::nullopt,
       0,
       "the sender 'nobody' has no perch",
       "box",
       "name"},
      {"deliver from a session as a perch of no session",
       {"deliver", "box", "free"},
       "S",
       0,
       "SENT:box",
       "box",
       "name"},
      {"send as a perch of another machine", {"send", "box", "bob@b"}, "S", 1, "only the bridge", "box", std::nullopt},
      {"deliver, direct path, as a perch of another machine",
       {"deliver", "box", "bob@b"},
       std::nullopt,
       1,
       "only the bridge",
       "box",
       std::nullopt},
      {"send to another machine as one",
       {"send", "carol@c", "bob@b"},
       std::nullopt,
       1,
       "only the bridge",
       "box",
       std::nullopt},
      {"send as a Psyche's perch", {"send", "box", "lead-psyche"}, "S", 1, "only live mode", "box", std::nullopt},
      {"deliver, direct path, as a Psyche's perch",
       {"deliver", "box", "x-psyche"},
       std::nullopt,
       1,
       "only live mode",
       "box",
       std::nullopt},
      {"reply as another live session's perch", {"reply", "box", "other"}, "S", 1, "session T", "box", std::nullopt},
      {"reply as a Psyche's perch", {"reply", "box", "lead-psyche"}, "S", 1, "only live mode", "box", std::nullopt},
      {"reply as the caller's own perch", {"reply", "box"}, "S", 0, "REPLIED:box", "box", "session"},
      {"live commune as another live session's Self",
       {"live", "commune", "other"},
       "S",
       1,
       "session T",
       "box",
       std::nullopt},
      {"live commune as the caller's own Self",
       {"live", "commune"},
       "S",
       0,
       "COMMUNED:lead-psyche",
       "lead-psyche",
       "session"},
  };
  // Rows run in order on the same store and their messages pile up. The first three each leave one
  // in box and the next three are refused, so the plain-shell delivery as free finds 3 waiting and
  // must leave 4.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken before the command runs, as a refusal is judged by the tree being the same afterwards.
    // The count on the next line is taken early for the same reason: it is the base for the + 1
    // below.
    const auto before = testkit::tree_state(home.root());
    const std::size_t waiting = testkit::entry_names(home.perch(row.to) / "inbox").size();
    process::Command command = home.pelk(row.argv).input("a message\n");
    if (row.session) command.env("PELK_SESSION_ID", *row.session);
    const process::Output out = command.output();
    EXPECT_EQ(out.status.code(), row.exit_code) << out.stderr_bytes;
    // Checked for successes as well as refusals: the delivery as nobody exits 0 and lands, yet
    // must still say that its sender has no perch.
    EXPECT_NE(out.stderr_bytes.find(row.says), std::string::npos) << out.stderr_bytes;
    if (!row.by) {
      EXPECT_TRUE(before == testkit::tree_state(home.root())) << "a refused sender wrote something";
      continue;
    }
    // An ASSERT, because the next line dereferences newest(): with at least one entry in the inbox
    // there is a header to look at. It also makes sure that the newest message is this row's and
    // not one left by an earlier row.
    ASSERT_EQ(testkit::entry_names(home.perch(row.to) / "inbox").size(), waiting + 1);
    EXPECT_EQ(basis_word(newest(home.perch(row.to))->by), *row.by);
  }
}

// The reply case of the suite: a process sets two perches up, delivers from the one to the other
// and replies, with PELK_SESSION_ID and without; its own perches are its to send as.
TEST(Senders, AProcessSendsAsThePerchesItSetUpWithAndWithoutASession) {
  // The home is built inside the loop, so the pass with session X starts without the perches and
  // messages of the pass without one.
  for (const std::optional<std::string>& session : {std::optional<std::string>(), std::optional<std::string>("X")}) {
    SCOPED_TRACE(session.value_or("no session"));
    PelkHome home;
    auto run = [&](const std::vector<std::string>& argv, const std::string& input = "") {
      process::Command command = home.pelk(argv).input(input);
      if (session) command.env("PELK_SESSION_ID", *session);
      return command.output();
    };
    // Both setups must succeed before the rest means anything. In the second pass session X sets
    // up two perches and then sends as both: as target, set up last, and as replier, set up first.
    ASSERT_EQ(run({"setup", "replier"}).status.code(), 0);
    ASSERT_EQ(run({"setup", "target"}).status.code(), 0);
    const process::Output delivered = run({"deliver", "replier", "target"}, "original message\n");
    EXPECT_EQ(delivered.status.code(), 0) << delivered.stderr_bytes;
    // The recipient comes first and the sender second, as in deliver above. The reply therefore
    // lands in target's inbox, where the last check looks, while the original message went to
    // replier.
    const process::Output replied = run({"reply", "target", "replier"}, "reply body\n");
    EXPECT_EQ(replied.status.code(), 0) << replied.stderr_bytes;
    EXPECT_NE(replied.stderr_bytes.find("REPLIED:target"), std::string::npos) << replied.stderr_bytes;
    // The same commands are recorded differently by pass: with X in the environment the reply's
    // sender counts as established by the session, without it by the name alone.
    EXPECT_EQ(basis_word(newest(home.perch("target"))->by), session ? "session" : "name");
  }
}

}  // namespace
}  // namespace pelk
