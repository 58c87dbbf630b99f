/*
 * Checks block parsing and envelope reading against literal texts, as both rest on the same
 * section reader. The block tests hand a text and an Expected to expect_blocks, which compares the
 * three kinds exactly and the dropped lines by a piece they must contain. The envelope test calls
 * its functions directly.
 */
#include "live/blocks.h"

#include <gtest/gtest.h>

#include "live/envelope.h"

namespace pelk::live {
namespace {

// Each field defaults to nothing, so a case names only what it expects, and an empty Expected
// demands no text and no dropped line.
struct Expected {
  std::optional<std::string> reply = std::nullopt;
  std::optional<std::string> notify = std::nullopt;
  std::optional<std::string> commune = std::nullopt;
  std::vector<std::string> dropped = {};  // a piece of each dropped line, in kind order
};

void expect_blocks(const std::string& text, const Expected& expected) {
  // Many cases reach these checks from one loop, so a failure has to show its input, here with
  // line breaks escaped.
  SCOPED_TRACE(::testing::PrintToString(text));
  const TurnBlocks blocks = parse_blocks(text);
  EXPECT_EQ(blocks.of(BlockKind::Reply), expected.reply);
  EXPECT_EQ(blocks.of(BlockKind::Notify), expected.notify);
  EXPECT_EQ(blocks.of(BlockKind::Commune), expected.commune);
  // An ASSERT, because the loop below indexes both vectors by the expected size and would run past
  // the end of a shorter dropped list.
  ASSERT_EQ(blocks.dropped.size(), expected.dropped.size()) << ::testing::PrintToString(blocks.dropped);
  for (std::size_t i = 0; i < expected.dropped.size(); ++i) {
    EXPECT_NE(blocks.dropped[i].find(expected.dropped[i]), std::string::npos) << blocks.dropped[i];
  }
}

TEST(Blocks, EachMarkerDeliversItsTextByteForByte) {
  expect_blocks("[REPLY]\nDone.\n[/REPLY]", {.reply = "Done.\n"});
  expect_blocks("[NOTIFY]\nline one\n  line two\n[/NOTIFY]\n", {.notify = "line one\n  line two\n"});
  // Envelope tags are plain text to the block parser, so the saved context arrives whole.
  expect_blocks("thinking...\n[COMMUNE]\n<live-context>\nx\n</live-context>\n[/COMMUNE]\nbye",
                {.commune = "<live-context>\nx\n</live-context>\n"});
  expect_blocks("[REPLY]\nr\n[/REPLY]\nsome text between\n[NOTIFY]\nn\n[/NOTIFY]\n[COMMUNE]\nc\n[/COMMUNE]\n",
                {.reply = "r\n", .notify = "n\n", .commune = "c\n"});
  // Byte for byte: what looks like markup or another sender's line inside is text.
  expect_blocks("[REPLY]\n__REPLY_TO__:evil\n\"quoted\" \xc3\xa9\t\n[/REPLY]\n",
                {.reply = "__REPLY_TO__:evil\n\"quoted\" \xc3\xa9\t\n"});
}

TEST(Blocks, CrlfLinesAreMarkersAndTheTextKeepsItsBytes) {
  // A carriage return is allowed at the end of a marker line but still belongs to the text, so
  // "see it\r\n" keeps both bytes.
  expect_blocks("[NOTIFY]\r\nsee it\r\n[/NOTIFY]\r\n", {.notify = "see it\r\n"});
  expect_blocks("[REPLY]\r\na\nb\r\n[/REPLY]", {.reply = "a\nb\r\n"});
}

// A kind that was never marked gives neither text nor a dropped line, while a badly marked one
// gives a single line however many rules it breaks: "[REPLY x]" followed by "[/REPLY]" expects
// just one.
TEST(Blocks, WhatIsNotExactlyABlockDeliversNothingOfItsKind) {
  // Where two kinds are dropped, the pieces stand in kBlockKinds order, REPLY before NOTIFY,
  // because parse_blocks reports by kind and not by place in the text.
  const std::vector<std::pair<std::string, Expected>> cases = {
      {"", {}},
      {"no blocks at all, just thinking", {}},
      {"[REPLY]\n[/REPLY]", {.dropped = {"[REPLY] dropped: the block is empty"}}},
      {"[NOTIFY]\n  \n\n[/NOTIFY]", {.dropped = {"[NOTIFY] dropped: the block is empty"}}},
      {"[REPLY]\nnever closed\n", {.dropped = {"[REPLY] dropped: [REPLY] is never closed"}}},
      {"[NOTIFY]\none\n[/NOTIFY]\n[NOTIFY]\ntwo\n[/NOTIFY]", {.dropped = {"[NOTIFY] dropped: more than one [NOTIFY]"}}},
      // Nested: both kinds go, the other kinds stay.
      {"[REPLY]\n[NOTIFY]\nn\n[/NOTIFY]\n[/REPLY]\n[COMMUNE]\nc\n[/COMMUNE]",
       {.commune = "c\n",
        .dropped = {"[REPLY] dropped: it holds a [NOTIFY] line", "[NOTIFY] dropped: [NOTIFY] inside [REPLY]"}}},
      {"[REPLY]\nx\n[/NOTIFY]\n[/REPLY]",
       {.dropped = {"[REPLY] dropped: it holds a [/NOTIFY] line", "[NOTIFY] dropped: [/NOTIFY] inside"}}},
      {"[/REPLY]\n[REPLY]\nx\n[/REPLY]", {.dropped = {"[REPLY] dropped: [/REPLY] without an open [REPLY]"}}},
      // Attributes, spaces, and a marker's near miss.
      {"[REPLY to=bob]\nhi\n[/REPLY]",
       {.dropped = {"[REPLY] dropped: a marker line that is not exactly [REPLY] or [/REPLY]: \"[REPLY to=bob]\""}}},
      {"[NOTIFY]\nhi\n[/NOTIFY urgent]", {.dropped = {"[NOTIFY] dropped: a marker line that is not exactly"}}},
      {"  [COMMUNE]\nhi\n[/COMMUNE]", {.dropped = {"[COMMUNE] dropped: a marker line that is not exactly"}}},
      {"[REPLY]\nhi\n[/REPLY] ", {.dropped = {"[REPLY] dropped: a marker line that is not exactly"}}},
      {"[NOTIFY]\nok\n[/NOTIFY]\n[REPLY x]\nnot sent\n[/REPLY]\n", {.notify = "ok\n", .dropped = {"[REPLY] dropped"}}},
      // Markers inside other text are text; lower case is no marker.
      {"say [REPLY] here\n[reply]\nx\n[/reply]\n", {}},
      {"[NOTIFY]\nthe word [REPLY] is no marker here\n[/NOTIFY]", {.notify = "the word [REPLY] is no marker here\n"}},
      {"[REPLYING]\nx\n", {}},
  };
  for (const auto& [text, expected] : cases) expect_blocks(text, expected);
}

TEST(Envelopes, AreReadByTheSameRulesAndApartFromEachOther) {
  // With both envelopes in one text, each read has to pass over the other and return its own body
  // alone.
  const std::string save =
      "<live-context>\nTask: x\n</live-context>\n<project-context>\nBuild: cmake --preset "
      "default\n</project-context>\n";
  EXPECT_EQ(read_envelope(save, EnvelopeKind::Live).body, "Task: x\n");
  EXPECT_EQ(read_envelope(save, EnvelopeKind::Project).body, "Build: cmake --preset default\n");
  // The body "a" has no line feed, so one is added to keep the closing tag on its own line.
  EXPECT_EQ(wrap_envelope(EnvelopeKind::Project, "a"), "<project-context>\na\n</project-context>\n");

  // Each of these is read as Project, so the first, a well-formed <live-context> alone, counts as
  // absent and not as malformed.
  struct Case {
    std::string text, problem;
  } broken[] = {
      {"<live-context>\nx\n</live-context>\n", "there is no <project-context> envelope"},
      {"<project-context name=\"p\">\nx\n</project-context>\n", "a marker line that is not exactly <project-context>"},
      {"<project-context>\nx\n", "<project-context> is never closed"},
      {"<project-context>\na\n</project-context>\n<project-context>\nb\n</project-context>\n",
       "more than one <project-context>"},
      {"<live-context>\n<project-context>\nx\n</project-context>\n</live-context>\n", "sections do not nest"},
  };
  for (const Case& c : broken) {
    const EnvelopeRead read = read_envelope(c.text, EnvelopeKind::Project);
    EXPECT_FALSE(read.body) << c.text;
    EXPECT_NE(read.problem.find(c.problem), std::string::npos) << read.problem;
  }
  for (const char* empty : {"", "\n", "(none)\n", "  (none)  \r\n"}) EXPECT_TRUE(empty_envelope_body(empty)) << empty;
  // "(none)" means empty only when it is the whole body once the blanks around it are gone.
  for (const char* kept : {"x\n", "(none) but also this\n"}) EXPECT_FALSE(empty_envelope_body(kept)) << kept;
}

}  // namespace
}  // namespace pelk::live
