// QEV routes project context: when the Psyche's save file changed during a turn, the body of its
// <project-context> envelope is written atomically to projects/<project>/context.md, the project
// being the one pelk recorded when live mode started. The Psyche never writes there itself (its
// host refuses it). Only a well-formed envelope that holds something is routed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/state_root.h"

namespace pelk::live {

// Enough to tell that a file was written: its identity, size and times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `path` (not followed if a link); std::nullopt when it does not exist.
std::optional<FileStamp> stamp_of(const fs::path& path);

// A save file larger than this is not read: the envelopes the Psyche writes stay below 2000
// characters each.
inline constexpr std::size_t kMaxSaveBytes = 256 * 1024;

// The save file `path` below `root`, read without following a link. Throws pelk::Error.
std::string read_save(const StateRoot& root, const fs::path& path);

struct Routing {
  bool routed = false;
  std::string note;  // what was done, or why nothing was
};

Routing route_project_context(const StateRoot& root, const fs::path& save_file, std::string_view project_key);

}  // namespace pelk::live
