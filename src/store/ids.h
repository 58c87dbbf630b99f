// Perch ids and session ids become path components, so only a safe alphabet is accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk {

inline constexpr std::size_t kMaxIdLength = 64;

// 1 to 64 characters of A-Z a-z 0-9 . _ -, not starting with '.' or '-'.
bool is_valid_id(std::string_view id);

// Throws a usage error naming `what` (for example "perch id") when `id` is not valid.
void validate_id(std::string_view id, std::string_view what);

// A worker perch id is "<parent>-w<digits>"; returns the parent id and the worker number text.
struct WorkerName {
  std::string parent;
  std::string number;
};
std::optional<WorkerName> parse_worker_name(std::string_view id);

}  // namespace pelk
