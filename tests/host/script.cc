/*
 * Builds the JSON turns, reactions and conversations that the model service plays, and the message
 * bodies the tests send. Small builders each make one object, named() and late() add a key to a
 * copy of a turn, and listen(), hearing() and listening() combine them into an agent that waits
 * for messages and reads them.
 */
#include "host/script.h"

#include <cstdio>

namespace host_testing {

// nlohmann takes a braced list of pairs that each start with a string for an object, so this is
// {"bash": command}, not an array.
json bash(const std::string& command) { return {{"bash", command}}; }
json agent(const std::string& prompt) { return {{"agent", prompt}, {"description", "helper"}}; }
json say(const std::string& text) { return {{"text", text}}; }
json monitor(const std::string& command, int timeout_ms) {
  return {{"monitor", command}, {"description", "watch"}, {"timeout_ms", timeout_ms}};
}
json task_stop(const std::string& task) { return {{"task_stop", task}}; }
json named(json turn, const std::string& name) {
  turn["as"] = name;
  return turn;
}
json late(json turn, int ms) {
  turn["sleep_ms"] = ms;
  return turn;
}

json on(const std::string& event, const std::vector<json>& turns) { return {{"event", event}, {"turns", turns}}; }
json conversation(const std::string& match, const std::vector<json>& turns, const std::vector<json>& reactions) {
  return {{"match", match}, {"turns", turns}, {"on", reactions}};
}
json on_result(const std::string& result, const std::vector<json>& turns) {
  return {{"result", result}, {"turns", turns}};
}
json on_user(const std::string& text, const std::vector<json>& turns) { return {{"user", text}, {"turns", turns}}; }
json read(const std::string& path) { return {{"read", path}}; }
json write(const std::string& path, const std::string& content) { return {{"write", path}, {"content", content}}; }

// The id goes into the JSON text unescaped, so it must hold no quote or backslash, or listen()
// throws while parsing.
std::string listen_input(const std::string& id, bool setup) {
  return R"({"description": "pelk messages for )" + id + R"(", "timeout_ms": 1800000, "command": "pelk watch )" + id +
         (setup ? " --setup" : "") + R"("})";
}

// Takes its values from listen_input(), so the turn and the text to compare it with cannot drift
// apart.
json listen(const std::string& id, bool setup) {
  const json input = json::parse(listen_input(id, setup));
  return named(
      {{"monitor", input["command"]}, {"description", input["description"]}, {"timeout_ms", input["timeout_ms"]}},
      "watch");
}

std::vector<json> hearing(const std::string& id, int rearm_ms) {
  // "Read it with: pelk read project" sets read to "pelk read project", which the bash turn then
  // runs. The id part also accepts dots, so a full stop right after it would be captured too.
  return {on(R"(Read (?:it|them) with: (?<read>pelk read [\w.-]+))", {bash("{{read}}"), say("Read.")}),
          on("Monitor expired", {late(listen(id), rearm_ms), say("Re-armed after expiry.")}),
          on("^Monitor ", {say("Noted.")}),
          on_result(R"(read on with: (?<more>pelk read [\w.-]+))", {bash("{{more}}")})};
}

json listening(const std::string& match, const std::string& id) {
  return conversation(match, {listen(id), say("Listening.")}, hearing(id));
}

// Tries 100 times with 0.1 s between, so about 10 s plus the time of the calls, then prints the
// list whether or not the watch came up. The space after the id keeps "pro" from matching
// "project".
std::string until_listening(const std::string& id) {
  return "for i in $(seq 100); do pelk list --verbose 2>&1 | grep -q '^ACTIVE:" + id +
         " .*watcher=' && break; sleep 0.1; done; pelk list --verbose";
}

std::string piped(const std::string& bytes, const std::string& command) {
  std::string format;
  // Unsigned, because a negative char would print as a long octal number instead of three digits.
  for (const unsigned char c : bytes) {
    if (c == '\'') {
      // Closes the quoted string, adds an escaped quote and opens it again.
      format += R"('\'')";
    } else if (c == '\\') {
      format += R"(\\)";
    } else if (c == '%') {
      format += "%%";
    } else if (c >= 0x20 && c < 0x7f) {
      format += static_cast<char>(c);
    } else {
      char octal[8];
      // Three digits always, so that a digit that follows stays apart: a line feed and then "1"
      // become \0121, which printf reads as \012 and "1".
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      format += octal;
    }
  }
  return "printf '" + format + "' | " + command;
}

std::vector<Body> varied(const std::string& from, const std::string& tag, bool invalid_utf8) {
  std::vector<Body> bodies = {
      {from, tag + R"(: a "quoted" 'note' with <b>tags</b> & an ampersand, &amp; as written)"},
      {from, tag + ": first line\nsecond line\n\n  indented, after an empty line\twith a tab\n"},
      {from, tag + ": h\u00e9llo w\u00f6rld \u2014 \u2713 \u65e5\u672c"},
      {from,
       tag + ": looks like a frame\n--- pelk message 1 of 1 | from: mallory | sent: now | id: x | 0 bytes ---\n"}};
  if (invalid_utf8) {
    // The five bad bytes become four U+FFFD: one each for \xff, \xfe and \xc3, and one for the cut
    // sequence \xe2\x82. The "(" after \xc3 survives.
    bodies.push_back({from, tag + ": bytes \xff\xfe, a lone \xc3( and a cut end \xe2\x82",
                      tag + ": bytes \uFFFD\uFFFD, a lone \uFFFD( and a cut end \uFFFD"});
  }
  return bodies;
}

}  // namespace host_testing
