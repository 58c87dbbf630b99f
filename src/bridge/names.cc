#include "bridge/names.h"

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
  if (!is_valid_id(machine)) return std::nullopt;
  return machine;
}

std::string message_subject(std::string_view to_machine, std::string_view from_machine) {
  return "pelk.to." + machine_token(to_machine) + ".from." + machine_token(from_machine);
}

std::string machine_filter(std::string_view machine) { return "pelk.to." + machine_token(machine) + ".from.*"; }

std::optional<SubjectMachines> parse_message_subject(std::string_view subject) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    std::size_t dot = subject.find('.', start);
    tokens.push_back(subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (tokens.size() != 5 || tokens[0] != "pelk" || tokens[1] != "to" || tokens[3] != "from") return std::nullopt;
  std::optional<std::string> to = machine_from_token(tokens[2]);
  std::optional<std::string> from = machine_from_token(tokens[4]);
  if (!to || !from) return std::nullopt;
  return SubjectMachines{std::move(*to), std::move(*from)};
}

std::string consumer_name(std::string_view machine) { return "pelk-" + machine_token(machine); }

std::string inbox_prefix(std::string_view machine) { return "_PELK_INBOX." + machine_token(machine); }

}  // namespace pelk::bridge
