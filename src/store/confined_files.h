// The primitives of files.h, told which state root they are confined to: `root` is the root
// (see Root), or null for a path below no state root. For files.cc and state_root.cc alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/files.h"

namespace pelk::confined {

using Parts = std::vector<std::string>;

// A path as a list of components, absolute, without "." and empty components; ".." is kept so
// that a path cannot leave a state root by naming it.
Parts components(const fs::path& path);

// A state root, shared by the copies of its StateRoot: its path, its components, and its
// directory, opened once (following links: the root itself may be reached through them) and
// opened again when it was removed or replaced since, or in a child that the process forked.
class Root {
 public:
  explicit Root(fs::path path);

  const fs::path& path() const { return path_; }
  const Parts& parts() const { return parts_; }

  // The root's descriptor; made first (with its missing parents) when `create`. -1, errno set,
  // when it cannot be opened (ENOENT: it does not exist).
  int fd(bool create) const;
  // After a lookup below the root found nothing: whether the root's directory was removed or
  // replaced since it was opened. It is then forgotten, to be opened again by the next fd().
  bool forget_if_gone() const;

 private:
  fs::path path_;
  Parts parts_;
  mutable std::mutex mutex_;
  mutable UniqueFd fd_;
  mutable std::vector<UniqueFd> retired_;
  mutable unsigned generation_ = 0;  // of the process that opened fd_ (see fork_count)
};

void make_dirs(const Root* root, const fs::path& dir);
UniqueFd open_directory(const Root* root, const fs::path& dir, bool create);
// The directory `dir` below `root`; an empty descriptor when it does not exist.
UniqueFd open_existing_directory(const Root* root, const fs::path& dir);
void write_file_atomic(const Root* root, const fs::path& path, std::string_view bytes, mode_t mode);
UniqueFd open_file(const Root* root, const fs::path& path, int flags, mode_t mode);
// Like open_file, without creating anything: an empty descriptor when the file does not exist.
UniqueFd open_existing_file(const Root* root, const fs::path& path, int flags);
std::optional<std::string> read_file(const Root* root, const fs::path& path);
bool rename_entry(const Root* root, const fs::path& from, const fs::path& to);
bool rename_no_replace(const Root* root, const fs::path& from, const fs::path& to);
void remove_file(const Root* root, const fs::path& path);

}  // namespace pelk::confined
