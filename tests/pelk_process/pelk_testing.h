// What the process tests add to the shared scratch home: perches seeded straight into its store,
// and the whole state of a directory tree as one comparable value.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "support/scratch_home.h"
#include "support/store/store_testing.h"
#include "testkit/read_file.h"

namespace pelk::testing {

// A scratch home whose store a test seeds before it runs pelk there.
class PelkHome : public ScratchHome {
 public:
  PelkHome() : ScratchHome("pelk_process") {}
  fs::path seed(const std::string& where, const std::string& record, bool ready = true) const {
    return seed_perch(pelkery(), where, record, ready);
  }
};

// One entry of a tree as lstat sees it: kind, permission bits, and the bytes of a file or the
// target of a link.
struct Node {
  char kind = '?';  // d(irectory), f(ile), l(ink), o(ther)
  mode_t mode = 0;
  std::string content;
  bool operator==(const Node&) const = default;
};
using TreeState = std::map<std::string, Node>;

inline TreeState tree_state(const fs::path& dir) {
  TreeState tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Node node;
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      node.content = fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      node.content = testkit::read_file(it->path());
    } else {
      node.kind = 'o';
    }
    tree[fs::relative(it->path(), dir).string()] = std::move(node);
  }
  return tree;
}

// The paths that differ between two states, for a failure message.
inline std::string tree_difference(const TreeState& before, const TreeState& after) {
  std::string out;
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

}  // namespace pelk::testing
