// Where everything lives below the state root ($QEV_HOME, else $HOME/.qev).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelk {

namespace fs = std::filesystem;

class Layout {
 public:
  // Confines the file primitives below `root` (see files.h).
  explicit Layout(fs::path root);
  // From QEV_HOME, else HOME; throws when neither is set.
  static Layout from_environment();

  const fs::path& root() const { return root_; }
  fs::path pelkery() const { return root_ / "pelkery"; }
  fs::path sessions() const { return root_ / "sessions"; }
  fs::path session_file(std::string_view session_id) const;
  // Sessions that their host cleared, waiting for its next session: cleared/<host pid>.json.
  fs::path cleared() const { return root_ / "cleared"; }
  fs::path trash() const { return root_ / "trash"; }
  fs::path agent_dir(std::string_view self_id) const { return root_ / "agents" / self_id; }

  // A top-level perch (or a legacy flat-layout worker).
  fs::path top_perch(std::string_view id) const { return pelkery() / id; }
  // A worker below its parent: pelkery/<parent>/nested/<id>.
  fs::path nested_perch(std::string_view parent, std::string_view id) const {
    return pelkery() / parent / "nested" / id;
  }

 private:
  fs::path root_;
};

// Names of a perch's entries that readers relative to an open directory need too.
inline constexpr const char* kRecordFile = "info.json";
inline constexpr const char* kReadyFile = "ready";
inline constexpr const char* kNestedDir = "nested";

// The files of one perch directory.
struct PerchPaths {
  fs::path dir;
  fs::path inbox() const { return dir / "inbox"; }
  fs::path read() const { return dir / "read"; }
  // Messages a poller has taken out of inbox/ and is writing out (see inbox.h).
  fs::path claimed() const { return dir / "claimed"; }
  fs::path poller_lock() const { return dir / "poller.lock"; }
  fs::path takeover_request() const { return dir / "poller.takeover"; }
  fs::path tmp() const { return dir / "tmp"; }
  fs::path ready() const { return dir / kReadyFile; }
  fs::path record() const { return dir / kRecordFile; }
  fs::path working_counter() const { return dir / ".working-counter"; }
  fs::path nested() const { return dir / kNestedDir; }
};

}  // namespace pelk
