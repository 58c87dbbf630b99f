#include "support/small_file_system.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace pelk::testing {

SmallFileSystem::SmallFileSystem(std::filesystem::path dir, std::string size)
    : dir_(std::move(dir)), size_(std::move(size)) {
  std::filesystem::create_directories(dir_);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options().c_str()) != 0) error_ = std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted()) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::remount(bool read_only) const {
  // Not mounted, the directory lies on the file system around it, which must stay as it is.
  if (!mounted()) {
    errno = EINVAL;
    return false;
  }
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (read_only ? MS_RDONLY : 0), options().c_str()) == 0;
}

std::string SmallFileSystem::options() const { return "size=" + size_ + ",mode=0700"; }

}  // namespace pelk::testing
