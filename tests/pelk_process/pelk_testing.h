// Support for the tests that run the built pelk (PELK_LOCATION): its command line pointed at a scratch
// home, and the whole state of a directory tree as one comparable value.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "read_file.h"
#include "store_testing.h"

namespace pelk::testing {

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

// pelk with only the state of `store`'s home in its environment.
inline process::Command pelk_command(const TempStore& store, const std::vector<std::string>& args) {
  process::Command command(PELK_LOCATION);
  command.args(args)
      .env("HOME", store.root().parent_path().string())
      .env("QEV_HOME", store.root().string())
      .env_remove("PELK_SESSION_ID")
      .env_remove("PELK_PARENT_ID")
      .env_remove("CLAUDE_PID")
      .env_remove("CLAUDE_ENV_FILE");
  return command;
}

// A scratch home with a state root `.qev` in it.
class PelkHome {
 public:
  fs::path home() const { return store_.root().parent_path(); }
  fs::path root() const { return store_.root(); }
  fs::path perch(const std::string& id) const { return store_.pelkery() / id; }
  fs::path seed(const std::string& where, const std::string& record, bool ready = true) const {
    return store_.seed(where, record, ready);
  }

  process::Command pelk(const std::vector<std::string>& args) const { return pelk_command(store_, args); }
  process::Output run(const std::vector<std::string>& args, std::string input = "") const {
    return pelk(args).input(std::move(input)).output();
  }

 private:
  TempStore store_;
};

}  // namespace pelk::testing
