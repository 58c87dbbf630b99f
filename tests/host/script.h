// What the stand-in model service plays (model_service.mjs): a script of tool calls for each agent,
// and what it does when the host shows it an event. And the messages that the tests send to the
// agents, as they are sent and as the model is to see them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace host_testing {

using nlohmann::json;

// Turns of a stand-in script.
json bash(const std::string& command);
json agent(const std::string& prompt);
json say(const std::string& text);
json monitor(const std::string& command, int timeout_ms = 300000);
json task_stop(const std::string& task);
// The turn's task id (a Monitor's, a background command's) becomes {{name}} in its conversation.
json named(json turn, const std::string& name);
// The turn is answered `ms` late: the agent is busy meanwhile.
json late(json turn, int ms);

// An agent's script: its turns, and what it does when the host shows it an event (a Monitor's
// lines, a notice) that a reaction's expression matches; named groups become {{variables}}.
// (Vectors, not json: a braced list of one json would be taken for that one element.)
json on(const std::string& event, const std::vector<json>& turns);
json conversation(const std::string& match, const std::vector<json>& turns, const std::vector<json>& reactions = {});
// A reaction to the result of one of the agent's own tool calls: its turns come first, then what
// the call belonged to goes on.
json on_result(const std::string& result, const std::vector<json>& turns);
// What an agent fed a new user message does (a Psyche, for each message its runner hands it).
json on_user(const std::string& text, const std::vector<json>& turns);
// The file tools, paths as the agent writes them.
json read(const std::string& path);
json write(const std::string& path, const std::string& content);

// What pelk tells an agent to give the Monitor tool to hear the messages of perch `id`:
// session-resume with `<id>` for the agent to fill in, the sub-agent's hook with its worker's id
// and no --setup.
std::string listen_input(const std::string& id, bool setup = true);

// The Monitor turn with that input, exactly; the watch's task id becomes {{watch}}.
json listen(const std::string& id, bool setup = true);

// How an agent that listens as pelk tells it goes on: a watch line names the command that reads
// the waiting messages, and the agent runs it; an output that ends in "read on with: <command>"
// is followed by that command until it says no more; an expired Monitor is armed again,
// `rearm_ms` late (the agent busy elsewhere meanwhile). Other news of the Monitor is only noted,
// so that it plays none of the agent's own turns.
std::vector<json> hearing(const std::string& id, int rearm_ms = 0);

// An agent that listens at `id` as pelk tells it, and does nothing else.
json listening(const std::string& match, const std::string& id);

// An agent's look until the watch it started listens (the Monitor's result comes as soon as the
// command starts), for what must not begin before: a sub-agent, whose hook needs the session's perch.
std::string until_listening(const std::string& id);

// A shell command that pipes `bytes` exactly into `command`: printf's format, with escapes for
// whatever is not printable ASCII (a tool call's input is JSON, which holds no other bytes).
std::string piped(const std::string& bytes, const std::string& command);

// A message as it was sent, and as the model is to see it: the same text, or for bytes that are
// not UTF-8 the text with U+FFFD in their place (and pelk's note on its frame).
struct Body {
  std::string from;
  std::string bytes;
  std::optional<std::string> shown = std::nullopt;

  const std::string& expected() const { return shown ? *shown : bytes; }
};

// Bodies from `from` that an escaping, a framing or a cut would spoil, each marked with `tag`; with
// `invalid_utf8`, one that is not UTF-8 too.
std::vector<Body> varied(const std::string& from, const std::string& tag, bool invalid_utf8 = false);

}  // namespace host_testing
