#include "store/dir_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/error.h"
#include "store/files.h"

namespace pelk {

DirEntries::DirEntries(const fs::path& dir, IfAbsent absent) : dir_path_(dir) {
  dir_.reset(::opendir(dir.c_str()));
  opened(errno, absent);
}

DirEntries::DirEntries(int dir_fd, const fs::path& dir, std::string name, IfAbsent absent)
    : dir_path_(dir), name_(std::move(name)) {
  UniqueFd fd(::openat(dir_fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) {
    dir_.reset(::fdopendir(fd.get()));
    if (dir_) fd.release();  // closedir closes it
  }
  opened(errno, absent);
}

void DirEntries::opened(int error, IfAbsent absent) {
  if (dir_) return;
  if (error == ENOENT || (error == ENOTDIR && absent == IfAbsent::EmptyIfNoDirectory)) return;
  throw failure(errno_text("cannot list " + path().string(), error));
}

int DirEntries::fd() const { return dir_ ? ::dirfd(dir_.get()) : -1; }

fs::path DirEntries::path() const { return name_.empty() ? dir_path_ : dir_path_ / name_; }

std::optional<DirEntries::Entry> DirEntries::next() {
  if (!dir_) return std::nullopt;
  for (;;) {
    // readdir(3) tells its end from an error only through errno.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (!entry) {
      if (errno != 0) throw failure(errno_text("cannot list " + path().string(), errno));
      return std::nullopt;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;  // "." or ".."
    return Entry{name, entry->d_type};
  }
}

bool DirEntries::is_kind(const Entry& entry, unsigned char kind) const {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == kind;
  struct stat st;
  // d_name is NUL-terminated, so the view's data is a C string.
  if (::fstatat(fd(), entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return kind == DT_DIR ? S_ISDIR(st.st_mode) : kind == DT_REG ? S_ISREG(st.st_mode) : false;
}

}  // namespace pelk
