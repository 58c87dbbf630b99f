// File primitives of the store: every file is written whole under a temporary name in its
// own directory and renamed into place, so a reader sees the old content or the new, never a mix.
// New directories get mode 0700 and new files 0600 (or the mode asked for), whatever the umask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "posix/unique_fd.h"

namespace pelk {

namespace fs = std::filesystem;

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

using posix::UniqueFd;

// Closes `fd` now; throws pelk::Error naming `what` when the close reports a failed write.
void close_checked(UniqueFd& fd, std::string_view what);

// The primitives below, for a path outside the state root: only its last component is never
// followed. Below the state root, StateRoot's primitives of the same names walk without links.
//
// Creates `dir` and its missing parents with mode 0700; an existing directory is fine.
void make_dirs(const fs::path& dir);

// The directory `dir`, and first created with its missing parents when `create`. For callers
// that work in one directory many times: the *at(2) calls on the descriptor need no further
// walk. Throws pelk::Error.
UniqueFd open_directory(const fs::path& dir, bool create = false);

// Writes `bytes` to `path` atomically (temporary file in the same directory, then rename).
void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = kFileMode);

// Creates an empty file, replacing any earlier one.
void touch_file(const fs::path& path);

// Opens the file `path` with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are added) in its
// directory, which must exist. A file that O_CREAT creates gets exactly `mode`. Throws pelk::Error.
UniqueFd open_file(const fs::path& path, int flags, mode_t mode = kFileMode);

// Renames `from` to `to` (both in existing directories), replacing a file at `to`. False when
// `from` does not exist; other errors throw.
bool rename_entry(const fs::path& from, const fs::path& to);

// Renames `from` to `to` unless `to` exists: false then. On a file system without
// RENAME_NOREPLACE a directory is renamed after a check that `to` is free, so callers that move
// directories keep other writers out themselves.
bool rename_no_replace(const fs::path& from, const fs::path& to);

// Removes a file; a missing file is fine. Other errors throw.
void remove_file(const fs::path& path);

// The whole file, or std::nullopt when it does not exist. Anything but a regular file (a
// directory, a FIFO, a device) is an error, as is every other failure. Reads follow links.
std::optional<std::string> read_file(const fs::path& path);

// The same for `name` (a name or a relative path) below the open directory `dir_fd`, which is
// open on `dir` (named in errors only); a link is followed, as read_file does. With AT_FDCWD and
// an empty `dir`, `name` is any path.
std::optional<std::string> read_file_at(int dir_fd, const fs::path& dir, const char* name);

// Opens `relative` (a name, or names joined by '/'; never ".." or absolute) below the open
// directory `dir_fd` with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are added), following no
// link on the way or at its end: openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or where
// the kernel has no openat2 (ENOSYS) or a filter refuses it (EPERM), a walk that opens each
// directory on the way with O_NOFOLLOW. -1, errno set as open(2) sets it, on failure; ELOOP for a
// link. StateRoot opens everything below the root this way.
int open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

// The whole regular file `relative` below `dir_fd`, opened by open_beneath (non-blocking, so that
// a FIFO planted there cannot make a reader wait), or std::nullopt when there is none. `shown`
// names it in errors: a link, anything but a regular file and every other failure throw
// pelk::Error.
std::optional<std::string> read_beneath(int dir_fd, std::string_view relative, const fs::path& shown);

// For tests: whether open_beneath tries openat2 (true, the default) or walks as it does on a
// kernel without it.
void use_openat2(bool use);

// Writes all of `bytes` to `fd`, across short writes and EINTR. Throws pelk::Error naming `what`.
void write_all(int fd, std::string_view bytes, std::string_view what);

// fsync(2) of a file or a directory: what was written to it, or the entries made in it, survive a
// power loss once this returns. Throws pelk::Error naming `what`.
void sync_fd(int fd, std::string_view what);

bool path_exists(const fs::path& path);
bool is_dir(const fs::path& path);

// A name unique among concurrent writers on this machine: "<ns since epoch>.<pid>.<random>".
std::string unique_name();

// `time` in UTC as RFC 3339: "2026-01-01T00:00:00Z".
std::string utc_rfc3339(std::chrono::sys_seconds time);

// A finer `time`, its fraction of a second dropped.
template <typename Duration>
std::string utc_rfc3339(std::chrono::time_point<std::chrono::system_clock, Duration> time) {
  return utc_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(time));
}

// The current UTC time so.
inline std::string utc_now_rfc3339() { return utc_rfc3339(std::chrono::system_clock::now()); }

}  // namespace pelk
