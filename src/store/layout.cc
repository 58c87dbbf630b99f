#include "layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "error.h"
#include "files.h"

namespace pelk {

Layout::Layout(fs::path root) : root_(std::move(root)) { confine_below(root_); }

namespace {

// A state root that does not exist yet is fine (the first write makes it); one that exists must
// be a directory, or every command would report an empty store or fail in odd places.
fs::path checked_root(fs::path root, const char* from) {
  struct stat st;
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

Layout Layout::from_environment() {
  if (const char* qev = std::getenv("QEV_HOME"); qev && *qev) return Layout(checked_root(qev, "QEV_HOME"));
  if (const char* home = std::getenv("HOME"); home && *home) {
    return Layout(checked_root(fs::path(home) / ".qev", "HOME"));
  }
  throw failure("cannot find the state root: set QEV_HOME or HOME");
}

fs::path Layout::session_file(std::string_view session_id) const {
  return sessions() / (std::string(session_id) + ".json");
}

}  // namespace pelk
