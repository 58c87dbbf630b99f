// A directory of one's own for a test, gone with everything in it when the handle is released.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

namespace testkit {

class ScratchDir {
 public:
  // A fresh directory <prefix>.XXXXXX below the system's temporary directory ($TMPDIR, else
  // /tmp). Throws std::system_error naming the place when it cannot be made.
  explicit ScratchDir(std::string_view prefix);
  // Removes the directory and everything below it; what cannot be removed is left.
  ~ScratchDir();
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Hands the directory over: it stays, and this handle removes nothing.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
