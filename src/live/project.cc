/*
 * Finds the directory that stands for a project and derives a folder name from it. project_of
 * cleans up the path first, then climbs towards the root until has_git_entry says yes, and hands
 * the directory it settles on to project_key.
 */
#include "live/project.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "store/error.h"

namespace pelk::live {

namespace {

bool has_git_entry(const fs::path& dir) {
  struct stat st;
  // A directory in a plain clone, a file in a worktree or a submodule.
  return ::lstat((dir / ".git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

// FNV-1a: a stable hash of the path, the same in every build.
std::uint32_t path_hash(const std::string& path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Folds the high half into the low one, so that all 64 bits bear on the 8 hex digits.
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace

std::string project_key(const fs::path& dir) {
  std::string name;
  for (char c : dir.filename().string()) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    name += safe ? c : '-';
    // The cut counts bytes, and the hash covers the whole path, so long names alike in their first
    // 40 bytes still get different keys.
    if (name.size() == 40) break;
  }
  // "/" has no file name and gives "project"; ".hidden" gives "project.hidden".
  if (name.empty() || name.front() == '.' || name.front() == '-') name = "project" + name;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(path_hash(dir.string())));
  return name + "-" + hex;
}

Project project_of(const fs::path& working_dir) {
  if (!working_dir.is_absolute()) throw failure("the working directory " + working_dir.string() + " is not absolute");
  std::error_code ec;
  fs::path dir = fs::canonical(working_dir, ec);
  // A path that can't be resolved, such as one that does not exist, is tidied by its text alone.
  if (ec) dir = working_dir.lexically_normal();
  // "/x/y/" ends in an empty file name; its parent is "/x/y", which has the name the key needs.
  if (dir.has_filename() == false && dir != dir.root_path()) dir = dir.parent_path();
  for (fs::path at = dir;; at = at.parent_path()) {
    if (has_git_entry(at)) return {at, project_key(at)};
    if (at == at.root_path()) break;
  }
  return {dir, project_key(dir)};
}

}  // namespace pelk::live
