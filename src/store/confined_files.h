// The primitives of files.h, told which state root they are confined to: `root` holds the
// root's components (see components()), or is null for a path below no state root. For
// files.cc and state_root.cc alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/files.h"

namespace pelk::confined {

using Parts = std::vector<std::string>;

// A path as a list of components, absolute, without "." and empty components; ".." is kept so
// that a path cannot leave a state root by naming it.
Parts components(const fs::path& path);

void make_dirs(const Parts* root, const fs::path& dir);
UniqueFd open_directory(const Parts* root, const fs::path& dir, bool create);
void write_file_atomic(const Parts* root, const fs::path& path, std::string_view bytes, mode_t mode);
UniqueFd open_file(const Parts* root, const fs::path& path, int flags, mode_t mode);
bool rename_entry(const Parts* root, const fs::path& from, const fs::path& to);
bool rename_no_replace(const Parts* root, const fs::path& from, const fs::path& to);
void remove_file(const Parts* root, const fs::path& path);

}  // namespace pelk::confined
