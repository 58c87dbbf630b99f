/*
 * Checks parse_hook_payload through its results and the exit code of its errors. Accepted payloads
 * are compared field by field, and a table of refused ones must each end in a usage error.
 */
#include "store/hook_payload.h"

#include <gtest/gtest.h>

#include "store/error.h"

namespace pelk {
namespace {

TEST(HookPayload, TakesTheIdsAndIgnoresTheRest) {
  HookPayload p = parse_hook_payload(
      R"({"session_id":"phase25-test-session","cwd":".","hook_event_name":"SubagentStart","agent_id":"claude-agent","extra":{"a":[1]}})");
  EXPECT_EQ(p.session_id, "phase25-test-session");
  EXPECT_EQ(p.agent_id, "claude-agent");
  EXPECT_EQ(p.cwd, ".");

  // Empty text, blank text, missing keys, null and an empty agent id must all look the same to a
  // caller: no value.
  for (const char* empty : {"", "  \n", "{}", R"({"session_id":null})", R"({"agent_id":""})"}) {
    HookPayload none = parse_hook_payload(empty);
    EXPECT_FALSE(none.session_id) << empty;
    EXPECT_FALSE(none.agent_id) << empty;
  }
}

TEST(HookPayload, TheAgentIdIsFreeTextAndTheEventFieldsAreRead) {
  HookPayload p = parse_hook_payload(
      R"({"session_id":"s1","agent_id":"../../etc/x y\u00e9\n","source":"clear","reason":"prompt_input_exit"})");
  // The JSON escapes arrive decoded, and the path-like text passes because agent_id is never run
  // through validate_id.
  EXPECT_EQ(p.agent_id, "../../etc/x y\xc3\xa9\n");
  EXPECT_EQ(p.source, "clear");
  EXPECT_EQ(p.reason, "prompt_input_exit");
  // A working directory may be longer than a text field, never longer than a path.
  const std::string deep = "/" + std::string(kMaxPayloadPath - 1, 'd');
  // The slash and 4095 letters make exactly 4096 bytes, the longest cwd taken.
  EXPECT_EQ(parse_hook_payload(R"({"cwd":")" + deep + R"("})").cwd, deep);
}

TEST(HookPayload, MalformedOrHostilePayloadsAreRefused) {
  // The 300-letter session id is below the text limit and fails only as an id; the last case is
  // not valid UTF-8, which the JSON parser refuses.
  const std::string cases[] = {
      "{",
      "not json",
      "[]",
      R"("session")",
      R"({"session_id":42})",
      R"({"agent_id":["x"]})",
      R"({"session_id":"../x"})",
      R"({"session_id":"/abs"})",
      R"({"session_id":"a\nb"})",
      R"({"session_id":".hidden"})",
      R"({"source":7})",
      R"({"agent_id":")" + std::string(kMaxPayloadText + 1, 'a') + R"("})",
      R"({"session_id":")" + std::string(300, 'a') + R"("})",
      R"({"cwd":")" + std::string(kMaxPayloadPath + 1, 'd') + R"("})",
      R"({"cwd":["/x"]})",
      "{\"session_id\":\"caf\xff\"}",
  };
  for (const std::string& text : cases) {
    try {
      parse_hook_payload(text);
      // ADD_FAILURE lets the loop go on, so one accepted case does not hide the others.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.exit(), Exit::Usage) << text;
    }
  }
}

}  // namespace
}  // namespace pelk
