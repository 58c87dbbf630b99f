/*
 * Finds the state root from the environment and carries out file operations below it. locate picks
 * and checks the directory, the constructor builds the shared confined::Root for it, and each
 * primitive passes that object with its path to the function in confined that does the work. They
 * all fetch it through confinement(), so a StateRoot without a root fails there, for reads as well
 * as writes, before a path is touched.
 */
#include "store/state_root.h"

#include <sys/stat.h>

#include <cerrno>

#include "store/confined_files.h"
#include "store/error.h"

namespace pelk {

// shared_ is built from root_, as the parameter has been moved from by then; this relies on root_
// being declared before shared_ in the class.
StateRoot::StateRoot(fs::path root) : root_(std::move(root)), shared_(std::make_shared<const confined::Root>(root_)) {}

namespace {

// A state root that does not exist yet is fine (the first write makes it); one that exists must
// be a directory, or every command would report an empty store or fail in odd places.
fs::path checked_root(fs::path root, const char* from) {
  struct stat st;
  // stat follows links, so a link to a directory is accepted, while a dangling link gives ENOENT
  // and passes as a root not made yet.
  if (::stat(root.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return root;
    throw failure("the state root " + root.string() + " (from " + from + ") is not a directory but " +
                  (S_ISREG(st.st_mode) ? "a regular file" : "another kind of file") +
                  "; move it away or point QEV_HOME at a directory");
  }
  if (errno == ENOENT) return root;
  throw failure(errno_text("the state root " + root.string() + " (from " + from + ") cannot be used", errno));
}

}  // namespace

StateRoot StateRoot::locate(const Environment& environment) {
  // A set QEV_HOME settles the matter: if it is unusable, checked_root throws and HOME is not
  // tried.
  if (environment.qev_home) return StateRoot(checked_root(*environment.qev_home, "QEV_HOME"));
  if (environment.home) return StateRoot(checked_root(fs::path(*environment.home) / ".qev", "HOME"));
  throw failure("cannot find the state root: set QEV_HOME or HOME");
}

const confined::Root* StateRoot::confinement() const {
  if (!shared_) throw failure("no state root to write below");
  return shared_.get();
}

fs::path StateRoot::session_file(std::string_view session_id) const {
  return sessions() / (std::string(session_id) + ".json");
}

void StateRoot::make_dirs(const fs::path& dir) const { confined::make_dirs(confinement(), dir); }

UniqueFd StateRoot::open_directory(const fs::path& dir, bool create) const {
  return confined::open_directory(confinement(), dir, create);
}

void StateRoot::write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) const {
  confined::write_file_atomic(confinement(), path, bytes, mode);
}

void StateRoot::touch_file(const fs::path& path) const {
  confined::write_file_atomic(confinement(), path, "", kFileMode);
}

UniqueFd StateRoot::open_file(const fs::path& path, int flags, mode_t mode) const {
  return confined::open_file(confinement(), path, flags, mode);
}

bool StateRoot::rename_entry(const fs::path& from, const fs::path& to) const {
  return confined::rename_entry(confinement(), from, to);
}

// rename_arrived takes false as a name clash and tries again with a new name.
bool StateRoot::rename_no_replace(const fs::path& from, const fs::path& to) const {
  return confined::rename_no_replace(confinement(), from, to);
}

void StateRoot::remove_file(const fs::path& path) const { confined::remove_file(confinement(), path); }

std::optional<std::string> StateRoot::read_file(const fs::path& path) const {
  return confined::read_file(confinement(), path);
}

UniqueFd StateRoot::open_existing(const fs::path& path, int flags) const {
  return confined::open_existing_file(confinement(), path, flags);
}

UniqueFd StateRoot::open_existing_directory(const fs::path& dir) const {
  return confined::open_existing_directory(confinement(), dir);
}

}  // namespace pelk
