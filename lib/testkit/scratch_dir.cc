/*
 * Owns one mkdtemp directory from construction to destruction; an empty path_ marks a handle that
 * owns nothing, as after a move or release().
 */
#include "testkit/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace testkit {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // mkdtemp fills in the X's in place, so the real name is known after the call.
  std::string pattern = (base / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a scratch directory in " + base.string());
  }
  path_ = pattern;
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace testkit
