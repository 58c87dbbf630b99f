/*
 * Decides which texts may serve as ids and splits worker ids into parent and number. validate_id
 * rests on is_valid_id and adds the error, whose text shows the refused id through printable.
 */
#include "store/ids.h"

#include <string>

#include "store/error.h"

namespace pelk {

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Shows an id in a message without letting control characters reach the terminal, in at most
// about 80 characters however long the id and however many bytes need escaping.
std::string printable(std::string_view id) {
  std::string out;
  std::size_t shown = 0;
  for (unsigned char c : id) {
    // The limit is tested before each byte and an escape adds four characters, so the text can
    // reach 83 before the dots.
    if (out.size() >= 80) break;
    ++shown;
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  if (shown < id.size()) out += "...";
  return out;
}

}  // namespace

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  // Refusing a leading '.' rules out "." and ".." as well as hidden names; a leading '-' could be
  // taken for an option.
  if (id.front() == '.' || id.front() == '-') return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

void validate_id(std::string_view id, std::string_view what) {
  if (is_valid_id(id)) return;
  throw usage_error("invalid " + std::string(what) + " '" + printable(id) +
                    "': use 1 to 64 characters of A-Z a-z 0-9 . _ -, not starting with '.' or '-'");
}

std::optional<WorkerName> parse_worker_name(std::string_view id) {
  // The last "-w" counts: "a-b-w12" gives parent "a-b" and number "12", while "-w1" has no parent
  // and is refused. The number stays text, so "007" keeps its zeros.
  std::size_t pos = id.rfind("-w");
  if (pos == std::string_view::npos || pos == 0) return std::nullopt;
  std::string_view digits = id.substr(pos + 2);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  return WorkerName{std::string(id.substr(0, pos)), std::string(digits)};
}

}  // namespace pelk
