// The small file system fills up, turns read-only and back, and is gone with its fixture; where it
// cannot be mounted, it says why.
#include "support/small_file_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using pelk::testing::SmallFileSystem;

// Whether `bytes` could be written whole to a new file at `path`.
bool writes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  return static_cast<bool>(out);
}

dev_t device_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st.st_dev;
}

TEST(SmallFileSystem, FillsUpTurnsReadOnlyAndIsGoneWithItsFixture) {
  testkit::ScratchDir scratch("support_test");
  const fs::path dir = scratch.path() / "deep/root";
  {
    SmallFileSystem small(dir, "64k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.error() << ")";
    EXPECT_NE(device_of(dir), device_of(scratch.path())) << "a file system of its own";
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(writes(dir / "small", "fits\n"));
    EXPECT_FALSE(writes(dir / "large", std::string(200 * 1024, 'x'))) << "64k hold no 200k";
    fs::remove(dir / "large");  // what part of it was written fills the rest

    ASSERT_TRUE(small.remount(/*read_only=*/true)) << std::strerror(errno);
    EXPECT_FALSE(writes(dir / "refused", "x"));
    ASSERT_TRUE(small.remount(/*read_only=*/false)) << std::strerror(errno);
    EXPECT_TRUE(writes(dir / "again", "x"));
  }
  EXPECT_EQ(device_of(dir), device_of(scratch.path())) << "unmounted with its fixture";
  EXPECT_FALSE(fs::exists(dir / "small"));
}

TEST(SmallFileSystem, OneThatCouldNotBeMountedSaysWhyAndRemountsNothing) {
  testkit::ScratchDir scratch("support_test");
  // No tmpfs of an unreadable size: refused as an unprivileged mount is, with the system's reason.
  SmallFileSystem small(scratch.path() / "root", "not-a-size");
  EXPECT_FALSE(small.mounted());
  EXPECT_FALSE(small.error().empty());
  EXPECT_FALSE(small.remount(/*read_only=*/true));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(fs::is_directory(scratch.path() / "root"));
}

}  // namespace
