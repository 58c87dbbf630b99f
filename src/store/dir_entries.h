// Listing a directory: the names and kinds of its entries, "." and ".." left out. Every loop of
// the store over a directory goes through here, so all of them agree on errors: the caller says
// what a directory that is not there means, and any other failure throws with the path.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "posix/unique_fd.h"

namespace pelk {

class StateRoot;

namespace fs = std::filesystem;

// What a directory that cannot be opened because it is not there means to the caller.
enum class IfAbsent {
  // Nothing at the path (ENOENT) lists as empty; a file there (ENOTDIR) throws.
  EmptyIfNoEntry,
  // Nothing at the path, or something that is not a directory, lists as empty.
  EmptyIfNoDirectory,
};

class DirEntries {
 public:
  struct Entry {
    std::string_view name;  // valid until the next call of next()
    unsigned char d_type;   // as readdir(3) gives it; DT_UNKNOWN on some file systems
  };

  // The directory `dir`; a link there is followed, as opendir(3) does. `dir` is kept for
  // errors, so it must outlive the listing (a temporary cannot be passed).
  DirEntries(const fs::path& dir, IfAbsent absent);
  DirEntries(fs::path&& dir, IfAbsent absent) = delete;
  // `name` (a name or a relative path) below the open directory `dir_fd`, which is open on
  // `dir`, reached without following a link (see open_beneath); `dir` likewise is kept for errors.
  DirEntries(int dir_fd, const fs::path& dir, std::string name, IfAbsent absent);
  DirEntries(int dir_fd, fs::path&& dir, std::string name, IfAbsent absent) = delete;
  // The directory `dir` below the state root `root`, reached as the root reaches everything: no
  // link on the way or at the end.
  DirEntries(const StateRoot& root, const fs::path& dir, IfAbsent absent);
  DirEntries(const StateRoot& root, fs::path&& dir, IfAbsent absent) = delete;
  // The directory that `kept_fd` (open on `dir`) holds open, from its first entry (`rewind`
  // false: it was never read since it was opened); the descriptor stays its owner's, and two
  // listings of it must not run at once (they share its offset).
  DirEntries(int kept_fd, const fs::path& dir, bool rewind = true);
  DirEntries(int kept_fd, fs::path&& dir, bool rewind = true) = delete;
  DirEntries(const DirEntries&) = delete;
  DirEntries& operator=(const DirEntries&) = delete;

  // False when the directory was absent (and so lists as empty).
  bool exists() const { return fd_ >= 0; }
  // The directory's descriptor, for *at(2) calls on its entries; -1 when it was absent.
  int fd() const { return fd_; }

  // The next entry, std::nullopt after the last. Throws pelk::Error when reading fails.
  std::optional<Entry> next();

  // The kind of an entry, its link never followed; from d_type when the file system gives it.
  bool is_dir(const Entry& entry) const { return is_kind(entry, DT_DIR); }
  bool is_regular(const Entry& entry) const { return is_kind(entry, DT_REG); }

  // The directory's path, for messages.
  fs::path path() const;

 private:
  // Takes `fd` (-1 after a failed open, errno its error) as the listed directory.
  void opened(posix::UniqueFd fd, IfAbsent absent);
  bool is_kind(const Entry& entry, unsigned char kind) const;

  const fs::path& dir_path_;
  std::string name_;  // below dir_path_ when opened relative to it
  posix::UniqueFd owned_;
  int fd_ = -1;
  // What getdents64(2) gave and how far it has been read.
  std::unique_ptr<char[]> buffer_;
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace pelk
