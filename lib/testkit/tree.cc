/*
 * Turns directories into sorted values that compare with ==. tree_state walks a tree and stores a
 * Node per relative path, and tree_difference compares two such maps; entry_names looks at one
 * level and reads no content. A directory that cannot be listed ends a walk without an exception,
 * but a regular file that cannot be read makes tree_state throw through read_file.
 */
#include "testkit/tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "testkit/read_file.h"

namespace testkit {

namespace fs = std::filesystem;

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error midway ends the loop and keeps the names found so far.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TreeState tree_state(const fs::path& dir) {
  TreeState tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    // An entry that is gone by now is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Node node;
    // Drops the file type and keeps permission, setuid, setgid and sticky bits: 0100600 becomes
    // 0600.
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      std::error_code unreadable;  // the walk goes on
      node.content = fs::read_symlink(it->path(), unreadable).string();
    } else if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      node.content = read_file(it->path());
    } else {
      node.kind = 'o';
    }
    // Lexically: fs::relative would follow a link and file it under its target's name.
    tree[it->path().lexically_relative(dir).string()] = std::move(node);
  }
  return tree;
}

std::string tree_difference(const TreeState& before, const TreeState& after) {
  std::string out;
  // Map order makes the text repeatable: removed and changed paths come mixed in path order, then
  // the added ones.
  for (const auto& [path, node] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out += "  removed " + path + "\n";
    } else if (!(it->second == node)) {
      out += "  changed " + path + "\n";
    }
  }
  for (const auto& [path, node] : after) {
    if (!before.count(path)) out += "  added " + path + "\n";
  }
  return out;
}

}  // namespace testkit
