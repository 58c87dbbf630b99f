/*
 * Reads the model service's JSON log back and answers what a conversation's model was shown and
 * what it replied. Nothing is cached: each query goes through exchanges(), which parses the file
 * anew, so a test can poll while the log grows. Tool calls and results are joined by id, and as a
 * result comes after its call, both joins walk the log in order and look at what was shown before
 * noting the reply. seen_by() rebuilds messages from read outputs, and reached() matches them with
 * the bodies sent.
 */
#include "host/model_log.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/frames.h"
#include "testkit/read_file.h"

namespace host_testing {

namespace fs = std::filesystem;

// A log that does not exist yet counts as empty, so a caller may look before the first request. A
// finished line that is not JSON throws out of json::parse.
std::vector<json> ModelLog::exchanges() const {
  std::vector<json> all;
  const std::string log = fs::exists(path_) ? testkit::read_file(path_) : "";
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    all.push_back(json::parse(log.substr(start, end - start)));
  }
  return all;
}

// The outputs come in the order they were shown. A result that a later exchange shows again is
// listed again, since nothing here drops repeats.
std::vector<std::string> ModelLog::printed_by(const std::string& match, const std::string& sequence, int step) const {
  std::vector<std::string> ids;
  std::vector<std::string> outputs;
  for (const json& exchange : exchanges()) {
    if (exchange["conversation"] != match) continue;
    for (const json& item : exchange["shown"]) {
      if (item["kind"] != "result") continue;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == item["tool_use_id"]) outputs.push_back(item["text"]);
      }
    }
    // steps and reply run in parallel, entry i of one describing block i of the other, so a reply
    // needs at least as many blocks as there are steps.
    for (std::size_t i = 0; i < exchange["steps"].size(); ++i) {
      const json& played = exchange["steps"][i];
      const json& block = exchange["reply"][i];
      if (played["sequence"] == sequence && played["step"] == step && block["type"] == "tool_use")
        ids.push_back(block["id"]);
    }
  }
  return outputs;
}

// Takes the first output when the turn ran more than once. ADD_FAILURE does not end the test, so
// the caller goes on with an empty string.
std::string ModelLog::printed(const std::string& match, int turn) const {
  std::vector<std::string> outputs = printed_by(match, "turns", turn);
  if (!outputs.empty()) return outputs.front();
  std::string seen;
  for (const json& exchange : exchanges()) {
    seen += exchange["conversation"].dump() + " turn " + exchange["turn"].dump() + " answered " +
            exchange["reply"].dump() + "\n";
  }
  ADD_FAILURE() << "no result of turn " << turn << " of " << match << "; the exchanges:\n" << seen;
  return "";
}

std::vector<json> ModelLog::shown(const std::string& match) const {
  std::vector<json> all;
  for (const json& exchange : exchanges()) {
    if (exchange["conversation"] != match) continue;
    for (const json& item : exchange["shown"]) all.push_back(item);
  }
  return all;
}

bool ModelLog::was_shown(const std::string& match, const std::string& text) const {
  for (const json& item : shown(match)) {
    if (item["text"].get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ModelLog::event_lines(const std::string& match) const {
  std::vector<std::string> lines;
  for (const json& item : shown(match)) {
    // An event whose line is null adds nothing. A line feed at the end makes no empty entry:
    // "a\nb\n" gives two lines.
    if (item["kind"] != "event" || item["line"].is_null()) continue;
    std::istringstream event(item["line"].get<std::string>());
    for (std::string line; std::getline(event, line);) lines.push_back(line);
  }
  return lines;
}

std::string ModelLog::transcript() const {
  std::string all;
  // Works on a copy and counts bytes: of a text of 1000, bytes 0 to 159 and 760 to 999 stay, and
  // one of 400 or less stays whole.
  auto cut = [](std::string text) {
    for (char& c : text) c = c == '\n' ? '|' : c;
    // The head and the tail: a read's output ends in the line that says what is left.
    return text.size() > 400 ? text.substr(0, 160) + " ... " + text.substr(text.size() - 240) : text;
  };
  for (const json& exchange : exchanges()) {
    all += exchange["conversation"].dump() + " shown:\n";
    for (const json& item : exchange["shown"]) {
      if (item["kind"] != "system") all += "  " + item["kind"].get<std::string>() + ": " + cut(item["text"]) + "\n";
    }
    all += "  answered: " + cut(exchange["reply"].dump()) + "\n";
  }
  return all;
}

std::map<std::string, ModelLog::Seen> ModelLog::seen_by(const std::string& match, std::string& trouble) const {
  std::map<std::string, Seen> seen;
  std::set<std::string> reads;   // ids of the agent's tool calls that ran pelk read
  std::set<std::string> parsed;  // a request the host sends again shows the same output again
  for (const json& exchange : exchanges()) {
    if (exchange["conversation"] != match) continue;
    for (const json& item : exchange["shown"]) {
      if (item["kind"] != "result" || !reads.count(item["tool_use_id"])) continue;
      // Without this a repeated output would count its messages again, and reached() would report
      // them as shown twice.
      if (!parsed.insert(item["tool_use_id"].get<std::string>()).second) continue;
      const std::string out = item["text"];
      const pelk::testing::ShownOutput shown = pelk::testing::read_shown(out);
      trouble += shown.trouble;
      // Only the closing line is pelk's own, after the last message (the host drops its line feed).
      if (shown.own.size() != 1 || !(out.ends_with(shown.own[0]) || out.ends_with(shown.own[0] + "\n"))) {
        trouble += "lines of pelk's own other than the closing line in a read's output: " + out.substr(0, 300) + "\n";
      }
      for (const pelk::testing::ShownMessage& m : shown.messages) {
        Seen& message = seen[m.id];
        message.from = m.from;
        message.repaired = m.replaced;
        if (!m.part) {
          message.text = m.text;
          ++message.whole;
          continue;
        }
        // A part that begins at 0 starts the message over. For 10 bytes in parts 0 to 5 and 6 to
        // 9, the second fits because partial holds 6, and as last is inclusive, 9 + 1 == 10
        // completes it. Until then whole is not raised, so a message cut off midway does not count
        // as reached.
        if (m.part->begin == 0) message.partial.clear();
        if (message.partial.size() != m.part->begin) trouble += "message " + m.id + ": a part out of order\n";
        message.partial += m.text;
        if (m.part->last + 1 == m.part->whole) {
          message.text = message.partial;
          ++message.whole;
        }
      }
    }
    for (const json& block : exchange["reply"]) {
      // The command has to begin with "pelk read"; a call that runs it after something else is not
      // followed.
      if (block["type"] == "tool_use" && block["name"] == "Bash" &&
          block["input"]["command"].get<std::string>().starts_with("pelk read")) {
        reads.insert(block["id"]);
      }
    }
  }
  return seen;
}

// Pass judge as false while polling, when a missing body only means not yet; trouble is then
// dropped. A last call with judge set turns what is still wrong into failures.
std::size_t ModelLog::reached(const std::string& match, const std::vector<Body>& bodies, bool judge) const {
  std::string trouble;
  const std::map<std::string, Seen> seen = seen_by(match, trouble);
  std::set<std::string> taken;
  std::size_t count = 0;
  for (const Body& body : bodies) {
    // Each message can stand for one body only: two equal bodies from one sender need two ids, and
    // with a single one shown the count is 1.
    auto found = std::find_if(seen.begin(), seen.end(), [&](const auto& entry) {
      const Seen& message = entry.second;
      return !taken.count(entry.first) && message.whole > 0 && message.from == body.from &&
             message.text == body.expected() &&
             message.repaired == (body.shown && body.shown->find("\uFFFD") != std::string::npos);
    });
    if (found != seen.end()) {
      taken.insert(found->first);
      ++count;
    } else if (judge) {
      ADD_FAILURE() << match << " was not shown, whole and from " << body.from << ": "
                    << body.expected().substr(0, 200);
    }
  }
  if (judge) {
    EXPECT_EQ(trouble, "");
    // Goes over every message seen, so one that matches none of the bodies still fails when it was
    // shown twice.
    for (const auto& [id, message] : seen) EXPECT_LE(message.whole, 1) << "shown " << message.whole << " times: " << id;
  }
  return count;
}

}  // namespace host_testing
