/*
 * Builds the subjects and names the bridge uses from machine names, and takes message and
 * acknowledgement subjects apart again. Machine names pass through machine_token on the way out
 * and machine_from_token on the way back, so that each fills one dot-separated token. The parsers
 * split with subject_tokens, check the token count before they index, and return std::nullopt for
 * what does not fit.
 */
#include "bridge/names.h"

#include <charconv>
#include <vector>

#include "store/ids.h"

namespace pelk::bridge {

std::string machine_token(std::string_view machine) {
  std::string token(machine);
  for (char& c : token) {
    if (c == '.') c = '=';
  }
  return token;
}

std::optional<std::string> machine_from_token(std::string_view token) {
  std::string machine(token);
  for (char& c : machine) {
    if (c == '=') c = '.';
  }
  // Checked after '=' is turned back, since the id rules apply to the real name: "=a" becomes ".a"
  // and is refused, as is an empty token.
  if (!is_valid_id(machine)) return std::nullopt;
  return machine;
}

std::string message_subject(std::string_view to_machine, std::string_view from_machine) {
  return "pelk.to." + machine_token(to_machine) + ".from." + machine_token(from_machine);
}

std::string machine_filter(std::string_view machine) { return "pelk.to." + machine_token(machine) + ".from.*"; }

namespace {

// Keeps empty tokens, so "a..b" gives three and "" gives one, and no token moves to another's
// position. The views point into subject, which must outlive them.
std::vector<std::string_view> subject_tokens(std::string_view subject) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    std::size_t dot = subject.find('.', start);
    tokens.push_back(subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return tokens;
}

std::optional<std::uint64_t> number(std::string_view token) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars takes no sign for an unsigned value, sets ec on overflow and stops at the first
  // non-digit, so "-17", 2^64 and "12x" all end here.
  if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SubjectMachines> parse_message_subject(std::string_view subject) {
  const std::vector<std::string_view> tokens = subject_tokens(subject);
  if (tokens.size() != 5 || tokens[0] != "pelk" || tokens[1] != "to" || tokens[3] != "from") return std::nullopt;
  std::optional<std::string> to = machine_from_token(tokens[2]);
  std::optional<std::string> from = machine_from_token(tokens[4]);
  if (!to || !from) return std::nullopt;
  return SubjectMachines{std::move(*to), std::move(*from)};
}

std::string consumer_name(std::string_view machine) { return "pelk-" + machine_token(machine); }

std::string inbox_prefix(std::string_view machine) { return "_PELK_INBOX." + machine_token(machine); }

std::string pull_subject(std::string_view machine) {
  return "$JS.API.CONSUMER.MSG.NEXT." + std::string(kStream) + "." + consumer_name(machine);
}

std::optional<Handout> parse_ack_subject(std::string_view subject) {
  const std::vector<std::string_view> tokens = subject_tokens(subject);
  if (tokens.size() < 9 || tokens[0] != "$JS" || tokens[1] != "ACK") return std::nullopt;
  // The form with a domain and an account hash has 11 tokens, or 12 with the last one.
  std::size_t first = 2;
  if (tokens.size() == 11 || tokens.size() == 12) {
    first = 4;
  } else if (tokens.size() != 9) {
    return std::nullopt;
  }
  // Counted from 0, these are tokens 4 to 6 of 9, or tokens 6 to 8 of 11 or 12. The time and the
  // pending count after them are not checked.
  const std::optional<std::uint64_t> delivered = number(tokens[first + 2]), stream = number(tokens[first + 3]),
                                     consumer = number(tokens[first + 4]);
  if (tokens[first].empty() || tokens[first + 1].empty() || !delivered || !stream || !consumer) return std::nullopt;
  return Handout{std::string(tokens[first]), std::string(tokens[first + 1]), *delivered, *stream, *consumer};
}

}  // namespace pelk::bridge
