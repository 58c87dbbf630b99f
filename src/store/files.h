// File primitives of the store: every file is written whole under a temporary name in its
// own directory and renamed into place, so a reader sees the old content or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

namespace fs = std::filesystem;

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// Creates `dir` and its missing parents with mode 0700; an existing directory is fine.
void make_dirs(const fs::path& dir);

// Writes `bytes` to `path` atomically (temporary file in the same directory, then rename).
void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = kFileMode);

// Creates an empty file, replacing any earlier one.
void touch_file(const fs::path& path);

// The whole file, or std::nullopt when it does not exist. Other errors throw.
std::optional<std::string> read_file(const fs::path& path);

// Writes all of `bytes` to `fd`, across short writes and EINTR. Throws pelk::Error naming `what`.
void write_all(int fd, std::string_view bytes, std::string_view what);

// Removes a file; a missing file is fine. Other errors throw.
void remove_file(const fs::path& path);

bool path_exists(const fs::path& path);
bool is_dir(const fs::path& path);

// A name unique among concurrent writers on this machine: "<ns since epoch>.<pid>.<random>".
std::string unique_name();

// Current UTC time as RFC 3339 with whole seconds: "2026-01-01T00:00:00Z".
std::string utc_now_rfc3339();

}  // namespace pelk
