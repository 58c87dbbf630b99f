// A small tmpfs mounted over a directory for the length of a test: a file system that a test can
// fill up, or turn read-only under a running pelk. Mounting needs the right to (root, or
// CAP_SYS_ADMIN in a namespace of one's own); where it is missing, the test says it is skipped:
//
//   SmallFileSystem small(home.root());
//   if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.error() << ")";
#pragma once

#include <filesystem>
#include <string>

namespace pelk::testing {

class SmallFileSystem {
 public:
  // Makes `dir` (and what leads to it) and mounts a tmpfs of `size` bytes there ("64k", "1m"), mode
  // 0700.
  explicit SmallFileSystem(std::filesystem::path dir, std::string size = "64k");
  // Unmounts it, lazily: what still has a file open there keeps it until it lets go.
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return error_.empty(); }
  // Why it could not be mounted (the system's text); empty when it is mounted.
  const std::string& error() const { return error_; }
  // Makes it read-only, or writable again; false, errno set, when that fails.
  bool remount(bool read_only) const;

 private:
  std::string options() const;

  std::filesystem::path dir_;
  std::string size_;
  std::string error_;
};

}  // namespace pelk::testing
