/*
 * Runs check_sender over one small store with two sessions, S and T, and a table of callers and
 * senders. Each row expects either a basis or a refusal containing a given phrase, and the loop
 * treats a thrown Error as the refusal. A second test checks that the basis survives encoding into
 * a message header and parsing back, and what a header without a usable basis reads as.
 */
#include "store/sender.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/session.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using testing::kDeadPid;
using testing::live_pid;
using testing::record;

// Who may send as whom, from the session of the caller or from a plain shell: each row a sender,
// the caller's session, whether the perch was found through that session, and what comes of it.
TEST(Sender, TheRulesOfWhoMaySendAsWhom) {
  testing::TempStore temp;
  const Store store = temp.store();
  // Each session has a top-level perch and a worker nested under it. A worker's own id is never in
  // a session file, so it is recognised as owned through its parent.
  temp.seed("own", record("own", live_pid(), "listener", "S"));
  temp.seed("own/nested/own-w1", record("own-w1", live_pid(), "working", "S"));
  temp.seed("theirs", record("theirs", live_pid(), "listener", "T"));
  temp.seed("theirs/nested/theirs-w1", record("theirs-w1", live_pid(), "working", "T"));
  // This record still says T, but a perch counts as owned only when T's session file names it or
  // its parent. T's file names "theirs", so anyone may send as this perch, though only on the
  // basis of its name.
  temp.seed("moved", record("moved", live_pid(), "listener", "T"));  // T's file names theirs now
  temp.seed("dead", record("dead", kDeadPid, "listener", "T"));
  temp.seed("stopped", record("stopped", live_pid(), "listener", "T"), /*ready=*/false);
  temp.seed("free", record("free", live_pid(), "listener", ""));
  // Text that does not parse leaves no session to compare, so the sender is accepted by name
  // rather than refused.
  temp.seed("broken", "not json");
  temp.seed("lead-psyche", record("lead-psyche", live_pid(), "listener", ""));
  // The session files complete the ownership: without them no perch here would have a live owner,
  // and the rows that expect a refusal naming a session would be accepted.
  write_session_file(store.root(), "S", "own");
  write_session_file(store.root(), "T", "theirs");

  // `by` and `says` exclude each other: a row with a basis must return a sender, and a row without
  // one must throw an Error whose text contains `says`.
  struct Row {
    const char* what;
    Address from;
    std::optional<std::string> session;
    bool resolved;
    std::optional<SenderBasis> by;  // unset: refused
    std::string says;               // in the refusal
  } rows[] = {
      {"the session's own perch, named", {"own", {}}, "S", false, SenderBasis::Session, ""},
      {"the session's own perch, found through it", {"own", {}}, "S", true, SenderBasis::Session, ""},
      {"a sub-agent naming its own worker", {"own-w1", {}}, "S", false, SenderBasis::Session, ""},
      {"another live session's perch", {"theirs", {}}, "S", false, std::nullopt, "perch of session T"},
      {"another live session's worker", {"theirs-w1", {}}, "S", false, std::nullopt, "perch of session T"},
      {"that session itself", {"theirs", {}}, "T", false, SenderBasis::Session, ""},
      {"a plain shell naming a live session's perch",
       {"own", {}},
       std::nullopt,
       false,
       std::nullopt,
       "perch of session S"},
      {"a plain shell naming a live session's worker",
       {"own-w1", {}},
       std::nullopt,
       false,
       std::nullopt,
       "perch of session S"},
      {"the caller's perch, since taken over by a live session",
       {"theirs", {}},
       "S",
       true,
       std::nullopt,
       "perch of session T"},
      {"a perch its session moved away from", {"moved", {}}, "S", false, SenderBasis::Name, ""},
      {"a perch whose process is dead", {"dead", {}}, "S", false, SenderBasis::Name, ""},
      {"a stopped perch", {"stopped", {}}, std::nullopt, false, SenderBasis::Name, ""},
      {"a perch of no session, from a session", {"free", {}}, "S", false, SenderBasis::Name, ""},
      {"a perch of no session, from a plain shell", {"free", {}}, std::nullopt, false, SenderBasis::Name, ""},
      {"a perch of no session, found through the session", {"free", {}}, "S", true, SenderBasis::Session, ""},
      {"a perch with an unreadable record", {"broken", {}}, "S", false, SenderBasis::Name, ""},
      {"no perch at all", {"nobody", {}}, std::nullopt, false, SenderBasis::Name, ""},
      {"a perch of another machine", {"bob", "b"}, "S", false, std::nullopt, "only the bridge"},
      {"a perch of another machine, from a plain shell",
       {"own", "here"},
       std::nullopt,
       false,
       std::nullopt,
       "only the bridge"},
      {"a Psyche's perch", {"lead-psyche", {}}, std::nullopt, false, std::nullopt, "only live mode"},
      {"a Psyche's perch that does not exist", {"x-psyche", {}}, "S", false, std::nullopt, "only live mode"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      const Sender sender = check_sender(store, row.from, row.session, row.resolved);
      // A row that should have been refused stops the test here, before row.by is dereferenced
      // below.
      ASSERT_TRUE(row.by) << "not refused";
      EXPECT_EQ(basis_word(sender.by), basis_word(*row.by));
      EXPECT_EQ(sender.address, row.from);
      // "nobody" is the only accepted row without a perch in the store; "x-psyche" has none
      // either, but is refused before the lookup. An unreadable record does not hide its perch, so
      // "broken" still has one.
      EXPECT_EQ(sender.perch.has_value(), row.from.perch != "nobody");
    } catch (const Error& e) {
      // Reached only when check_sender threw; a row that expected a basis fails here and shows the
      // reason given.
      ASSERT_FALSE(row.by) << "refused: " << e.what();
      EXPECT_EQ(e.exit(), Exit::Failure);
      // Only a phrase is looked for, enough to tell which of the three refusals was given and, for
      // a live owner, which session it named.
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
    }
  }
}

TEST(Sender, HowASenderWasEstablishedTravelsInTheHeaderAndOldHeadersReadAsNamed) {
  for (SenderBasis by : {SenderBasis::Name, SenderBasis::Session, SenderBasis::Bridge, SenderBasis::Live}) {
    // The "x" stands for a message body after the header, so the header has to be found within a
    // longer text.
    const Message message = parse_message(encode_header({"a", "t", by}) + "x");
    EXPECT_EQ(basis_word(message.header.by), basis_word(by));
  }
  // The exact bytes matter here: the key order, no spaces, and the newline that ends the header.
  EXPECT_EQ(encode_header({"a", "t", SenderBasis::Bridge}), "{\"from\":\"a\",\"sent\":\"t\",\"by\":\"bridge\"}\n");
  // A missing basis, an unknown word and a value of the wrong type all fall back to Name, the
  // weakest claim, instead of making the header unreadable.
  for (const char* old : {R"({"from":"a","sent":"t"})", R"({"from":"a","sent":"t","by":"verified"})",
                          R"({"from":"a","sent":"t","by":7})"}) {
    EXPECT_EQ(parse_header(old).by, SenderBasis::Name) << old;
  }
}

}  // namespace
}  // namespace pelk
