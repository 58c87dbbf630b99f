// What a directory holds, as values a test compares: the names in one directory, and a whole tree
// with the kind, permission bits and content of every entry.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// The names in `dir`, sorted; none when it cannot be read (it does not exist, or is no directory).
std::vector<std::string> entry_names(const std::filesystem::path& dir);

// One entry of a tree as lstat sees it: kind, permission bits, and the bytes of a file or the
// target of a link.
struct Node {
  char kind = '?';  // d(irectory), f(ile), l(ink), o(ther)
  mode_t mode = 0;
  std::string content;
  bool operator==(const Node&) const = default;
};
// Every entry below a directory by its path relative to it.
using TreeState = std::map<std::string, Node>;

// The tree below `dir` (empty when it cannot be read); links are not followed.
TreeState tree_state(const std::filesystem::path& dir);

// The paths that differ between two states ("  removed a/b", "  changed c", "  added d", a line
// each), for a failure message.
std::string tree_difference(const TreeState& before, const TreeState& after);

}  // namespace testkit
