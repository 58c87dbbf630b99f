// inotify, wrapped: watches on directories and the events they report, read without blocking.
// The descriptor is meant to be waited on with poll(2) beside other descriptors.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelk {

namespace fs = std::filesystem;

struct WatchEvent {
  int wd = -1;             // the watch it belongs to; -1 for a queue overflow
  std::uint32_t mask = 0;  // IN_* bits
  std::string name;        // the entry inside the watched directory; empty for the directory itself
};

class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Adds a watch on the directory `dir` (IN_ONLYDIR is implied). Throws pelk::Error.
  int add(const fs::path& dir, std::uint32_t mask);

  // The descriptor to wait on: readable while events are queued.
  int fd() const { return fd_; }

  // Every event queued now; empty when there is none. Throws pelk::Error on a read failure.
  std::vector<WatchEvent> drain();

 private:
  int fd_ = -1;
};

}  // namespace pelk
