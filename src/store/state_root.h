// The state root ($QEV_HOME, else $HOME/.qev): where everything lives below it, and the file
// primitives of files.h confined to it. Below the root nothing is reached through a symbolic
// link: every file and directory is opened relative to the root's descriptor, opened once, in one
// call that refuses a link anywhere on the way or at the end (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS; on a kernel without it, a walk that opens each directory with O_NOFOLLOW
// from the one above it), and files are created, renamed and removed relative to the directory
// found that way. The root itself may be reached through links. A path given to a primitive must
// lie below the root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/environment.h"
#include "store/files.h"

namespace pelk {

namespace fs = std::filesystem;

namespace confined {
class Root;
}

class StateRoot {
 public:
  // No root: every primitive refuses to write (for values filled in later).
  StateRoot() = default;
  explicit StateRoot(fs::path root);
  // From QEV_HOME, else HOME. Throws pelk::Error when neither is set, or when the root exists
  // and is not a directory.
  static StateRoot locate(const Environment& environment);

  const fs::path& path() const { return root_; }
  fs::path pelkery() const { return root_ / "pelkery"; }
  fs::path sessions() const { return root_ / "sessions"; }
  fs::path session_file(std::string_view session_id) const;
  // Sessions that their host cleared, waiting for its next session: cleared/<host pid>.json.
  fs::path cleared() const { return root_ / "cleared"; }
  // What pelk knows of each agent host that runs a session: hosts/<host pid>.json (host_run.h).
  fs::path hosts() const { return root_ / "hosts"; }
  fs::path trash() const { return root_ / "trash"; }
  fs::path agent_dir(std::string_view self_id) const { return root_ / "agents" / self_id; }
  // Messages for perches on other machines, until the bridge has sent them (outbox.h).
  fs::path outbox() const { return root_ / "outbox"; }
  // The bridge's settings (bridge.json) and its own files (bridge/, see src/bridge/paths.h).
  fs::path bridge_settings() const { return root_ / "bridge.json"; }
  fs::path bridge() const { return root_ / "bridge"; }

  // A top-level perch (or a legacy flat-layout worker).
  fs::path top_perch(std::string_view id) const { return pelkery() / id; }
  // A worker below its parent: pelkery/<parent>/nested/<id>.
  fs::path nested_perch(std::string_view parent, std::string_view id) const {
    return pelkery() / parent / "nested" / id;
  }

  // The primitives of files.h, confined as described above.
  void make_dirs(const fs::path& dir) const;
  UniqueFd open_directory(const fs::path& dir, bool create = false) const;
  void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode = kFileMode) const;
  void touch_file(const fs::path& path) const;
  UniqueFd open_file(const fs::path& path, int flags, mode_t mode = kFileMode) const;
  bool rename_entry(const fs::path& from, const fs::path& to) const;
  bool rename_no_replace(const fs::path& from, const fs::path& to) const;
  void remove_file(const fs::path& path) const;

  // Reading, confined the same way. The whole file `path`, or std::nullopt when it does not
  // exist; a link, anything but a regular file and every other failure throw pelk::Error.
  std::optional<std::string> read_file(const fs::path& path) const;
  // The file or directory `path` opened with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC added),
  // nothing created: an empty descriptor, errno set as open(2) sets it, when it fails (ENOENT:
  // it is not there; ELOOP: a link is in the way).
  UniqueFd open_existing(const fs::path& path, int flags) const;
  // The directory `dir`; an empty descriptor when it does not exist. Other failures throw.
  UniqueFd open_existing_directory(const fs::path& dir) const;

 private:
  fs::path root_;
  const confined::Root* confinement() const;

  // The root's components and descriptor, shared by the copies that every perch's paths carry.
  std::shared_ptr<const confined::Root> shared_;
};

// Names of a perch's entries that readers relative to an open directory need too.
inline constexpr const char* kRecordFile = "info.json";
inline constexpr const char* kReadyFile = "ready";
inline constexpr const char* kNestedDir = "nested";

// The files of one perch directory, below the state root that its writers are confined to.
struct PerchPaths {
  StateRoot root;
  fs::path dir;
  fs::path inbox() const { return dir / "inbox"; }
  fs::path read() const { return dir / "read"; }
  // Messages a poller has taken out of inbox/ and is writing out (see inbox.h).
  fs::path claimed() const { return dir / "claimed"; }
  fs::path poller_lock() const { return dir / "poller.lock"; }
  fs::path takeover_request() const { return dir / "poller.takeover"; }
  // The lock and the takeover request of a watcher (pelk watch), which tells and never hands out.
  fs::path watcher_lock() const { return dir / "watcher.lock"; }
  fs::path watcher_takeover_request() const { return dir / "watcher.takeover"; }
  // What a watch under the agent host has to say, where the host does not take it for trouble.
  fs::path watch_log() const { return dir / "watch.log"; }
  fs::path tmp() const { return dir / "tmp"; }
  fs::path ready() const { return dir / kReadyFile; }
  fs::path record() const { return dir / kRecordFile; }
  fs::path working_counter() const { return dir / ".working-counter"; }
  fs::path nested() const { return dir / kNestedDir; }
};

}  // namespace pelk
