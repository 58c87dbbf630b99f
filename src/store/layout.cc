#include "layout.h"

#include <cstdlib>

#include "error.h"
#include "files.h"

namespace pelk {

Layout::Layout(fs::path root) : root_(std::move(root)) { confine_below(root_); }

Layout Layout::from_environment() {
  if (const char* qev = std::getenv("QEV_HOME"); qev && *qev) return Layout(qev);
  if (const char* home = std::getenv("HOME"); home && *home) return Layout(fs::path(home) / ".qev");
  throw failure("cannot find the state root: set QEV_HOME or HOME");
}

fs::path Layout::session_file(std::string_view session_id) const {
  return sessions() / (std::string(session_id) + ".json");
}

}  // namespace pelk
