#include "bench/store_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

namespace {

// Takes ownership of `dir_fd`.
int walk_dir(int dir_fd, Records records) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && entry->d_type == DT_DIR) names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  int read_records = 0;
  char buf[4096];
  for (const std::string& name : names) {
    struct stat st;
    bool ready = ::fstatat(dir_fd, (name + "/ready").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (ready || records == Records::All) {
      int fd = ::openat(dir_fd, (name + "/info.json").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        read_records += ::read(fd, buf, sizeof buf) > 0;
        ::close(fd);
      }
    }
    int nested = ::openat(dir_fd, (name + "/nested").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nested >= 0) read_records += walk_dir(nested, records);
  }
  ::closedir(dir);
  return read_records;
}

}  // namespace

int walk_store(const std::filesystem::path& state_root, Records records) {
  int fd = ::open((state_root / "pelkery").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : walk_dir(fd, records);
}

}  // namespace bench
