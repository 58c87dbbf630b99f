/*
 * Pins how lines printed by the agent host become HostEvents and how a user turn becomes one line
 * of JSON. A whole line goes straight to parse_host_event. Bytes that arrive in arbitrary chunks
 * go through a LineReader first, which holds an unfinished line until its newline comes or
 * finish() asks for it. A line over the reader's limit comes out as a head and a tail, and
 * parse_oversized_event works from those two ends.
 */
#include "live/stream_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelk::live {
namespace {

// Lines as the agent host 2.1.328 prints them (shortened where they say nothing here).
constexpr const char* kInit =
    R"({"type":"system","subtype":"init","cwd":"/q","session_id":"s","tools":["Edit","Read","Write"],"mcp_servers":[]})";
// The type stands near the end, after nested objects, so the parser cannot count on meeting it
// first. The 999999 counts in modelUsage would show up in context_tokens if they were mistaken for
// those in usage.
constexpr const char* kResult =
    R"({"duration_api_ms":42,"stop_reason":"end_turn","session_id":"s","total_cost_usd":0.00012,)"
    R"("permission_denials":[{"tool_name":"Write","tool_use_id":"t","tool_input":{"file_path":"/q/projects/p/context.md","content":"x"}}],)"
    R"("is_error":false,"num_turns":1,"subtype":"success","result":"[REPLY]\nsecond\n[/REPLY]","type":"result",)"
    R"("usage":{"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":20500,"output_tokens":40},)"
    R"("modelUsage":{"m":{"inputTokens":999999,"cacheReadInputTokens":999999}}})";
constexpr const char* kApiError =
    R"({"total_cost_usd":0.00012,"is_error":true,"subtype":"success","api_error_status":400,"result":"API Error: 400 stand-in failure","type":"result"})";

TEST(StreamJson, EventsOfATurn) {
  EXPECT_EQ(parse_host_event(kInit).kind, HostEvent::Kind::Init);
  const HostEvent result = parse_host_event(kResult);
  EXPECT_EQ(result.kind, HostEvent::Kind::Result);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, "[REPLY]\nsecond\n[/REPLY]");
  EXPECT_EQ(result.total_cost_usd, 0.00012);
  EXPECT_EQ(result.context_tokens, 3u + 1200u + 20500u) << "the whole context, cached or not; output left out";
  // A refusal is the tool's name, a space and the file_path out of its tool_input.
  EXPECT_EQ(result.refused, std::vector<std::string>{"Write /q/projects/p/context.md"});
  const HostEvent failed = parse_host_event(kApiError);
  EXPECT_TRUE(failed.is_error);
  EXPECT_FALSE(failed.context_tokens) << "no usage, no size";
  EXPECT_EQ(failed.text, "API Error: 400 stand-in failure");
  EXPECT_EQ(parse_host_event(R"({"type":"assistant","message":{}})").kind, HostEvent::Kind::Other);
  EXPECT_EQ(parse_host_event(R"({"type":"result"})").text, "") << "a result without text still ends the turn";
  // Being valid JSON is not enough: [1,2] parses but is no object. The last entry is not even
  // UTF-8. None may throw, since the reader of a live host has to carry on after such a line.
  for (const char* garbage : {"", "not json", "[1,2]", "{\"type\":", "\xff\xfe"}) {
    const HostEvent event = parse_host_event(garbage);
    EXPECT_EQ(event.kind, HostEvent::Kind::Garbage) << garbage;
  }
}

TEST(StreamJson, AUserTurnIsOneJsonLine) {
  // Holds what JSON must escape (newline, quotes, tab, backslash) and a two-byte UTF-8 character;
  // all of it has to come back unchanged.
  const std::string text = "__REPLY_TO__:lead\nline \"two\"\n\t\\ \xc3\xa9";
  const std::string line = user_turn_line(text);
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["type"], "user");
  EXPECT_EQ(j["message"]["role"], "user");
  EXPECT_EQ(j["message"]["content"], text);
}

TEST(LineReader, SplitsWhateverChunksComeIntoLines) {
  LineReader reader(100);
  EXPECT_TRUE(reader.feed("ab").empty());
  // The held "ab" is completed by "c", the empty line counts as a line, and "f" waits for
  // finish().
  std::vector<LineReader::Line> lines = reader.feed("c\n\nde\nf");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "abc");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].text, "de");
  std::optional<LineReader::Line> last = reader.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "f");
  EXPECT_FALSE(reader.finish());
}

// A model that prints megabytes: the reader keeps the ends of the line, and a result among them
// still ends the turn, with its cost, but without a text nobody can deliver whole.
TEST(LineReader, AnOversizedLineKeepsOnlyItsEndsAndStillEndsTheTurn) {
  const std::size_t limit = 64 * 1024;
  LineReader reader(limit);
  const std::string huge(3 * 1024 * 1024, 'x');
  // The cost lies before the 3 MiB of text, the type and usage after it, so neither kept end is
  // enough alone.
  const std::string line = R"({"total_cost_usd":0.5,"is_error":false,"result":")" + huge +
                           R"(","type":"result","usage":{"input_tokens":7,"cache_read_input_tokens":30000}})";
  std::vector<LineReader::Line> lines;
  // Chunks of 4000 bytes take the line past the 65536 limit during the 17th feed, long before its
  // newline is seen.
  for (std::size_t at = 0; at < line.size(); at += 4000) {
    for (LineReader::Line& l : reader.feed(std::string_view(line).substr(at, 4000))) lines.push_back(std::move(l));
  }
  for (LineReader::Line& l : reader.feed("\n" + std::string(kInit) + "\n")) lines.push_back(std::move(l));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].oversized);
  // The full length is reported although only the ends are kept.
  EXPECT_EQ(lines[0].bytes, line.size());
  EXPECT_LE(lines[0].text.size(), LineReader::kKeptEdge);
  EXPECT_LE(lines[0].tail.size(), LineReader::kKeptEdge);
  EXPECT_LE(lines[0].text.capacity(), limit) << "the memory of the long line is given back";
  const HostEvent event = parse_oversized_event(lines[0].text, lines[0].tail, lines[0].bytes);
  EXPECT_EQ(event.kind, HostEvent::Kind::Result);
  // No text at all, unlike the empty text of a short result that has none.
  EXPECT_FALSE(event.text);
  EXPECT_EQ(event.total_cost_usd, 0.5);
  EXPECT_EQ(event.context_tokens, 30007u);
  EXPECT_EQ(parse_host_event(lines[1].text).kind, HostEvent::Kind::Init) << "the next line is whole again";
  // The key inside a string of the text is escaped and never taken for the key itself.
  EXPECT_EQ(parse_oversized_event(R"({"type":"assistant","text":"say \"type\":\"result\" )", "\"}", 10).kind,
            HostEvent::Kind::Other);
}

}  // namespace
}  // namespace pelk::live
