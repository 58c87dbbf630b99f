#include "store/perch_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "store/files.h"

namespace pelk {

void append_perch_log(const PerchPaths& paths, std::string_view text) {
  const fs::path log = paths.watch_log();
  std::string line = utc_now_rfc3339() + " pid " + std::to_string(::getpid()) + ": ";
  line.append(text);
  line += '\n';
  UniqueFd fd = paths.root.open_file(log, O_WRONLY | O_APPEND | O_CREAT);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) + line.size() > kPerchLogSize / 2) {
    // Two watches may both move it on: one half is lost then, never a line cut.
    paths.root.rename_entry(log, fs::path(log.string() + ".1"));
  }
  write_all(fd.get(), line, log.string());
  close_checked(fd, log.string());
}

}  // namespace pelk
