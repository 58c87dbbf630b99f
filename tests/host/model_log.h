// What the stand-in model service logged, read back: one exchange per answered request, with what
// the model of a conversation was shown and what it answered.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/script.h"

namespace host_testing {

using nlohmann::json;

class ModelLog {
 public:
  explicit ModelLog(std::filesystem::path path) : path_(std::move(path)) {}

  // The exchanges so far. A line the stand-in is still writing (no line feed yet) is left for the
  // next look.
  std::vector<json> exchanges() const;

  // What the agent saw the tool call of step `step` of a sequence of conversation `match` print,
  // run after run: "turns", or "on<N>" for the N-th reaction.
  std::vector<std::string> printed_by(const std::string& match, const std::string& sequence, int step) const;

  // What the agent saw its tool call at `turn` of conversation `match` print; a failure of the
  // test, showing every exchange, when there is none.
  std::string printed(const std::string& match, int turn) const;

  // Everything the model of conversation `match` was shown (user text, tool results, events, the
  // host's reminders), in order.
  std::vector<json> shown(const std::string& match) const;

  // Whether the model of `match` was shown `text` anywhere.
  bool was_shown(const std::string& match, const std::string& text) const;

  // The lines of the events the model of `match` was shown, entities decoded, in order.
  std::vector<std::string> event_lines(const std::string& match) const;

  // The exchanges as a reader follows them: what each conversation was shown, what it answered.
  std::string transcript() const;

  // A message as the model of a conversation saw it through the outputs of `pelk read`, its parts
  // joined.
  struct Seen {
    std::string from;
    std::string text;
    bool repaired = false;  // its frame said it was not UTF-8
    int whole = 0;          // how often it was shown to its end
    std::string partial;    // the parts so far of one shown in parts
  };

  // What `pelk read` (the agent's Bash calls of it) showed the model of `match`, by message id.
  // Whatever in those outputs is not the framing pelk read promises goes to `trouble`.
  std::map<std::string, Seen> seen_by(const std::string& match, std::string& trouble) const;

  // How many of `bodies` the model of `match` was shown whole by pelk read, exactly as the model
  // is to see them and from their senders. With `judge`, each one missing, shown twice, or an
  // output out of frame is a failure of the test.
  std::size_t reached(const std::string& match, const std::vector<Body>& bodies, bool judge = true) const;

 private:
  std::filesystem::path path_;
};

}  // namespace host_testing
