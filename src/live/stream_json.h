// The agent host's stream-json mode, as the runner speaks it: one JSON user message a line on
// the host's standard input; events, one JSON object a line, on its standard output. A turn
// starts with a "system"/"init" event and ends with a "result" event, which carries the turn's
// final text ("result"), whether it failed ("is_error", e.g. the model service refused), the
// session's cost so far ("total_cost_usd"), the tokens of the turn ("usage") and the tool calls
// the host refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::live {

struct HostEvent {
  enum class Kind { Init, Result, Other, Garbage };
  Kind kind = Kind::Other;
  std::size_t bytes = 0;  // of its line
  // A result:
  bool is_error = false;
  std::optional<std::string> text;  // the final text; unset when the line was too long to keep
  std::optional<double> total_cost_usd;
  // The size of the context the turn was given: usage's input_tokens, cache_creation_input_tokens
  // and cache_read_input_tokens (with prompt caching input_tokens alone stays small).
  std::optional<std::uint64_t> context_tokens;
  std::vector<std::string> refused;  // "Write projects/x/context.md", one per refused tool call
  // A line that is not an event: its start, for the log.
  std::string garbage;
};

// The line (without its line feed) as an event.
HostEvent parse_host_event(std::string_view line);

// What a line longer than the reader keeps says, from its first and last bytes only: whether it
// ends a turn (a result), the cost and the tokens it names. Its text is never known.
HostEvent parse_oversized_event(std::string_view head, std::string_view tail, std::size_t bytes);

// {"type":"user","message":{"role":"user","content":"<text>"}} and a line feed; `text` must be UTF-8.
std::string user_turn_line(std::string_view text);

// Splits the host's output into lines as it comes. A line longer than `limit` is not kept: only
// its first and last kKeptEdge bytes and its length are, so that a model that prints megabytes
// costs the runner no more than `limit`.
class LineReader {
 public:
  static constexpr std::size_t kKeptEdge = 4096;
  explicit LineReader(std::size_t limit) : limit_(limit) {}

  struct Line {
    std::string text;       // the whole line, or its head when oversized
    std::string tail;       // an oversized line's last bytes
    std::size_t bytes = 0;  // its length
    bool oversized = false;
  };

  // Takes `bytes` and returns the lines they complete.
  std::vector<Line> feed(std::string_view bytes);
  // The line left without a line feed at the end of the output, if any.
  std::optional<Line> finish();

 private:
  void add(std::string_view piece);
  std::size_t limit_;
  Line current_;
};

}  // namespace pelk::live
