/*
 * Lists a directory by reading raw getdents64(2) records into one buffer and handing them out one
 * at a time as views into it. Three constructors open the directory themselves and end in
 * opened(), which makes of the result an owned descriptor, an empty listing or an exception; the
 * fourth borrows an open descriptor. A failed open passes its reason to opened() in errno, so each
 * step between the two has to keep or restore it.
 */
#include "store/dir_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/error.h"
#include "store/files.h"
#include "store/state_root.h"

namespace pelk {

namespace {

// As much as glibc's readdir(3) asks for at once.
constexpr std::size_t kBufferSize = 32 * 1024;

}  // namespace

DirEntries::DirEntries(const fs::path& dir, IfAbsent absent) : dir_path_(dir) {
  opened(UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), absent);
}

DirEntries::DirEntries(int dir_fd, const fs::path& dir, std::string name, IfAbsent absent)
    : dir_path_(dir), name_(std::move(name)) {
  UniqueFd fd(open_beneath(dir_fd, name_, O_RDONLY | O_DIRECTORY));
  const int err = errno;
  struct stat st;
  // With O_DIRECTORY a link that must not be followed can show up as ENOTDIR as well as ELOOP, so
  // the entry itself is looked at. A plain file also gives ENOTDIR, but goes on to opened(), where
  // `absent` decides.
  if (fd.get() < 0 && (err == ELOOP || err == ENOTDIR) &&
      ::fstatat(dir_fd, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    throw failure("cannot list " + path().string() + ": " + path().string() +
                  " is a symbolic link; pelk does not follow links in its store");
  }
  // The fstatat above may have replaced errno, which opened() reads.
  errno = err;
  opened(std::move(fd), absent);
}

DirEntries::DirEntries(const StateRoot& root, const fs::path& dir, IfAbsent absent) : dir_path_(dir) {
  UniqueFd fd = root.open_existing(dir, O_RDONLY | O_DIRECTORY);
  if (fd.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    // Walked again to name what is in the way: a link, or a file.
    const int err = errno;
    try {
      fd = root.open_directory(dir);
    } catch (const Error& e) {
      // ENOTDIR alone does not tell a link from a file, so the message decides; for a file the
      // exception is dropped and `absent` has its say in opened().
      if (err == ELOOP || std::string_view(e.what()).find("symbolic link") != std::string_view::npos) {
        throw failure("cannot list " + dir.string() + ": " + e.what());
      }
    }
    errno = err;
  }
  opened(std::move(fd), absent);
}

// owned_ stays empty here, so the destructor leaves the descriptor open.
DirEntries::DirEntries(int kept_fd, const fs::path& dir, bool rewind) : dir_path_(dir), fd_(kept_fd) {
  if (rewind && ::lseek(fd_, 0, SEEK_SET) != 0) throw failure(errno_text("cannot list " + dir.string(), errno));
  buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
}

void DirEntries::opened(UniqueFd fd, IfAbsent absent) {
  if (fd.get() >= 0) {
    owned_ = std::move(fd);
    fd_ = owned_.get();
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    return;
  }
  const int error = errno;
  if (error == ENOENT || (error == ENOTDIR && absent == IfAbsent::EmptyIfNoDirectory)) return;
  throw failure(errno_text("cannot list " + path().string(), error));
}

fs::path DirEntries::path() const { return name_.empty() ? dir_path_ : dir_path_ / name_; }

std::optional<DirEntries::Entry> DirEntries::next() {
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    if (at_ == end_) {
      const ssize_t n = ::getdents64(fd_, buffer_.get(), kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOENT) return std::nullopt;  // removed since it was opened: nothing is in it
        throw failure(errno_text("cannot list " + path().string(), errno));
      }
      if (n == 0) return std::nullopt;
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    dirent64 entry_head;
    // Only the fixed head is copied: a record is as long as its name needs, so copying a whole
    // dirent64 could read past the end of the buffer.
    std::memcpy(&entry_head, buffer_.get() + at_, offsetof(dirent64, d_name));
    const char* name = buffer_.get() + at_ + offsetof(dirent64, d_name);
    at_ += entry_head.d_reclen;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;  // "." or ".."
    return Entry{name, entry_head.d_type};
  }
}

bool DirEntries::is_kind(const Entry& entry, unsigned char kind) const {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == kind;
  struct stat st;
  // The name is NUL-terminated in the buffer, so the view's data is a C string.
  if (::fstatat(fd(), entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return kind == DT_DIR ? S_ISDIR(st.st_mode) : kind == DT_REG ? S_ISREG(st.st_mode) : false;
}

}  // namespace pelk
