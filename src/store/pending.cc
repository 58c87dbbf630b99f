#include "pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "error.h"
#include "message.h"

namespace pelk {

InboxCount count_inbox(const std::filesystem::path& inbox) {
  DIR* dir = ::opendir(inbox.c_str());
  if (!dir) {
    if (errno == ENOENT) return {};
    throw failure(errno_text("cannot read inbox " + inbox.string(), errno));
  }
  InboxCount count;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (!is_message_name(entry->d_name)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) {
      ++count.pending;
      if (is_deferred_name(entry->d_name)) ++count.deferred;
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw failure(errno_text("cannot read inbox " + inbox.string(), err));
  return count;
}

}  // namespace pelk
