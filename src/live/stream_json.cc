/*
 * Turns the host's output into events and a message into a line of its input. LineReader cuts the
 * stream into lines; parse_host_event reads a whole line as JSON, while parse_oversized_event
 * searches the two kept edges as plain text, since a line without its middle no longer parses.
 * Both fill the same HostEvent, where a cost or token count that was not found stays unset. The
 * reader keeps an unfinished line between calls, so feed must get the bytes in order and finish
 * comes last.
 */
#include "live/stream_json.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

namespace pelk::live {

using nlohmann::json;

namespace {

std::string denial_of(const json& denial) {
  std::string what = denial.value("tool_name", std::string("a tool"));
  const json input = denial.value("tool_input", json::object());
  if (input.is_object() && input.contains("file_path") && input["file_path"].is_string()) {
    what += " " + input["file_path"].get<std::string>();
  }
  return what;
}

// `"key":<number>` in raw JSON text (keys appear with their quotes unescaped only as keys).
std::optional<double> number_after(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  // The copy ends in a null byte, which strtod needs and a view does not promise; 40 bytes bound
  // what is copied from a long rest.
  const std::string rest(text.substr(at + quoted.size(), 40));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str()) return std::nullopt;
  return value;
}

constexpr const char* kContextKeys[] = {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"};

std::optional<std::uint64_t> context_of(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  // Stays unset until a key is found, so that no usage differs from a usage of 0. Counts of 10,
  // 200 and 3000 give 3210.
  std::optional<std::uint64_t> total;
  for (const char* key : kContextKeys) {
    if (usage.contains(key) && usage[key].is_number_unsigned())
      total = total.value_or(0) + usage[key].get<std::uint64_t>();
  }
  return total;
}

}  // namespace

HostEvent parse_host_event(std::string_view line) {
  HostEvent event;
  event.bytes = line.size();
  // With exceptions off, a line that is not JSON gives a discarded value instead of a throw, and
  // is reported as Garbage.
  const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    event.kind = HostEvent::Kind::Garbage;
    event.garbage = std::string(line.substr(0, 200));
    return event;
  }
  const std::string type = j.value("type", std::string());
  if (type == "system" && j.value("subtype", std::string()) == "init") {
    event.kind = HostEvent::Kind::Init;
  } else if (type == "result") {
    event.kind = HostEvent::Kind::Result;
    event.is_error = j.value("is_error", false);
    if (j.contains("result") && j["result"].is_string()) event.text = j["result"].get<std::string>();
    if (j.contains("total_cost_usd") && j["total_cost_usd"].is_number()) {
      event.total_cost_usd = j["total_cost_usd"].get<double>();
    }
    if (j.contains("usage")) event.context_tokens = context_of(j["usage"]);
    if (j.contains("permission_denials") && j["permission_denials"].is_array()) {
      for (const json& denial : j["permission_denials"]) {
        if (denial.is_object()) event.refused.push_back(denial_of(denial));
      }
    }
    // A result without a text gets an empty one, because unset is kept for a line too long to
    // hold.
    if (!event.text) event.text = "";
  }
  return event;
}

HostEvent parse_oversized_event(std::string_view head, std::string_view tail, std::size_t bytes) {
  HostEvent event;
  event.bytes = bytes;
  // Inside a JSON string every quote is escaped, so this sequence is a key and its value.
  constexpr std::string_view kResult = "\"type\":\"result\"";
  if (head.find(kResult) != std::string_view::npos || tail.find(kResult) != std::string_view::npos) {
    event.kind = HostEvent::Kind::Result;
    event.is_error = head.find("\"is_error\":true") != std::string_view::npos ||
                     tail.find("\"is_error\":true") != std::string_view::npos;
    event.total_cost_usd = number_after(head, "total_cost_usd");
    if (!event.total_cost_usd) event.total_cost_usd = number_after(tail, "total_cost_usd");
    // Each key is taken from one edge only, the tail first; adding both would count it twice where
    // the edges overlap.
    for (const char* key : kContextKeys) {
      std::optional<double> tokens = number_after(tail, key);
      if (!tokens) tokens = number_after(head, key);
      // Turning a negative double into an unsigned integer is undefined, hence the check before
      // the cast.
      if (tokens && *tokens >= 0)
        event.context_tokens = event.context_tokens.value_or(0) + static_cast<std::uint64_t>(*tokens);
    }
  }
  return event;
}

std::string user_turn_line(std::string_view text) {
  // dump escapes line feeds in the text, so the message stays one line; it throws on text that is
  // not UTF-8.
  const json message = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(text)}}}};
  return message.dump() + "\n";
}

void LineReader::add(std::string_view piece) {
  current_.bytes += piece.size();
  if (!current_.oversized && current_.text.size() + piece.size() <= limit_) {
    current_.text += piece;
    return;
  }
  // The first piece past the limit splits what is held, once. With a limit of 10000, 9000 bytes
  // held and 2000 more, the tail takes the last 4096 of the 9000, the text shrinks to the first
  // 4096, and the piece then moves the tail on to the line's newest 4096 bytes. The tail is copied
  // first because the resize discards it.
  if (!current_.oversized) {
    current_.oversized = true;
    const std::size_t kept = std::min(current_.text.size(), kKeptEdge);
    current_.tail = current_.text.substr(current_.text.size() - kept);
    current_.text.resize(std::min(current_.text.size(), kKeptEdge));
    current_.text.shrink_to_fit();
  }
  // Needed when less than an edge was held at the split: with 100 bytes held and one huge piece,
  // the head takes 3996 more from it.
  if (current_.text.size() < kKeptEdge) current_.text += piece.substr(0, kKeptEdge - current_.text.size());
  current_.tail += piece;
  if (current_.tail.size() > kKeptEdge) current_.tail.erase(0, current_.tail.size() - kKeptEdge);
}

std::vector<LineReader::Line> LineReader::feed(std::string_view bytes) {
  std::vector<Line> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      add(bytes);
      break;
    }
    add(bytes.substr(0, end));
    // Leaves a fresh Line behind, so that the length and the oversized mark do not carry over to
    // the next one. An empty line is returned too, with 0 bytes.
    lines.push_back(std::exchange(current_, Line{}));
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<LineReader::Line> LineReader::finish() {
  if (current_.bytes == 0) return std::nullopt;
  return std::exchange(current_, Line{});
}

}  // namespace pelk::live
