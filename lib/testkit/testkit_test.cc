/*
 * Exercises the helpers against the real file system, environment and clock. File cases work
 * inside a ScratchDir, so their files go when the test ends, even after a failed expectation.
 * Tests that need another temporary directory nest a TmpdirOverride inside an outer ScratchDir,
 * and that order of declaration matters: the variable is put back before the directory it names is
 * removed.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/eventually.h"
#include "testkit/read_file.h"
#include "testkit/scratch_dir.h"
#include "testkit/tree.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TMPDIR set to `value` for the life of the object, then put back as it was.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::string& value) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at all, so the destructor can tell unset from set to an empty
  // string.
  std::optional<std::string> old_;
};

// Replaces any content the file had. ASSERT_TRUE returns from this helper alone, so a caller
// carries on after a failed write.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // Closing flushes the buffer, so a late write error shows in the stream state tested next.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

TEST(ScratchDir, IsFreshBelowTmpdirAndGoesWithItsContent) {
  ScratchDir parent("testkit_test");
  // Set after `parent` is made, so `parent` lies in the usual place and the two handles below lie
  // inside it.
  TmpdirOverride tmpdir(parent.path().string());
  fs::path kept;
  {
    ScratchDir a("case");
    ScratchDir b("case");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), parent.path());
    EXPECT_TRUE(a.path().filename().string().starts_with("case."));
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a.path() / "deep/er");
    write(a.path() / "deep/er/file", "x");
    // Copied out of the block, because the path is checked after its handle is gone.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(parent.path())) << "both handles removed their directories";
}

TEST(ScratchDir, AMovedFromHandleRemovesNothing) {
  // Held in an optional so that reset() can run the moved-from destructor while `second` is still
  // alive.
  std::optional<ScratchDir> first(std::in_place, "testkit_test");
  fs::path path = first->path();
  ScratchDir second(std::move(*first));
  first.reset();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(second.path(), path);
}

TEST(ScratchDir, NamesTheReasonWhenItCannotBeMade) {
  ScratchDir parent("testkit_test");
  // mkdtemp makes one level and no parents, so a base that does not exist fails with ENOENT.
  TmpdirOverride tmpdir((parent.path() / "missing").string());
  try {
    ScratchDir dir("case");
    ADD_FAILURE() << "made " << dir.path();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find((parent.path() / "missing").string()), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
  }
}

TEST(ReadFile, ReturnsEveryByte) {
  ScratchDir dir("testkit_test");
  std::string large;
  // The period of 251 does not divide read_file's 16384-byte buffer, so each block starts at
  // another point of the pattern and swapped blocks would show. 100000 bytes are six full buffers
  // and 1696 bytes more.
  for (int i = 0; i < 100000; ++i) large += static_cast<char>(i % 251);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"binary without a final line feed", std::string("a\0b\xff\r\n\r", 7)},
      {"larger than one read", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is rewritten for each case; opening it for output truncates it, so no earlier
    // bytes remain.
    write(dir.path() / "f", c.bytes);
    EXPECT_EQ(read_file(dir.path() / "f"), c.bytes);
  }
}

TEST(ReadFile, NamesThePathAndTheReason) {
  ScratchDir dir("testkit_test");
  struct Case {
    fs::path path;
    std::errc code;
    const char* reason;
  } cases[] = {
      {dir.path() / "missing", std::errc::no_such_file_or_directory, "No such file or directory"},
      {dir.path(), std::errc::is_a_directory, "Is a directory"},
  };
  // The two cases fail at different steps: the missing file in open, the directory in read, since
  // a directory can be opened read-only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      std::string bytes = read_file(c.path);
      ADD_FAILURE() << "read " << bytes.size() << " bytes";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), "cannot read " + c.path.string() + ": " + c.reason);
    }
  }
}

TEST(Eventually, HoldsOnceAnotherThreadMakesItSoAndFailsAtTheLimitOtherwise) {
  // Atomic because the setter thread writes it while this thread polls it.
  std::atomic<bool> set = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    set = true;
  });
  EXPECT_TRUE(eventually([&] { return set.load(); }, 30s, 5ms));
  // The expectation above does not return on failure, so the join is reached; destroying a
  // joinable thread would terminate the program.
  setter.join();

  int asked = 0;
  EXPECT_TRUE(eventually([&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1) << "what holds at once is asked once";

  asked = 0;
  const auto start = std::chrono::steady_clock::now();
  // The predicate counts its calls and never holds, so the call ends by its deadline. `start` is
  // taken before that deadline is computed, so the elapsed time cannot be under 100ms.
  EXPECT_FALSE(eventually([&] { return ++asked < 0; }, 100ms, 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_GE(asked, 2) << "asked again at the limit";
}

TEST(Tree, NamesAndStatesOfWhatADirectoryHolds) {
  ScratchDir dir("testkit_test");
  fs::create_directories(dir.path() / "sub");
  write(dir.path() / "sub/b", "bee");
  write(dir.path() / "a", "ay");
  fs::create_symlink("a", dir.path() / "link");
  ::chmod((dir.path() / "a").c_str(), 0600);
  EXPECT_EQ(entry_names(dir.path()), (std::vector<std::string>{"a", "link", "sub"}));
  EXPECT_TRUE(entry_names(dir.path() / "missing").empty());
  EXPECT_TRUE(entry_names(dir.path() / "a").empty()) << "a file holds no names";

  const TreeState before = tree_state(dir.path());
  // The four are a, link, sub and sub/b; the directory itself is not an entry.
  ASSERT_EQ(before.size(), 4u);
  // Compared whole because chmod fixed its mode; the modes of the others depend on the umask or
  // the platform, so those are checked by field.
  EXPECT_EQ(before.at("a"), (Node{'f', 0600, "ay"}));
  EXPECT_EQ(before.at("link").kind, 'l');
  EXPECT_EQ(before.at("link").content, "a");
  EXPECT_EQ(before.at("sub").kind, 'd');
  EXPECT_EQ(before.at("sub/b").content, "bee");
  EXPECT_EQ(tree_difference(before, tree_state(dir.path())), "");

  ::chmod((dir.path() / "a").c_str(), 0644);
  fs::remove(dir.path() / "sub/b");
  write(dir.path() / "c", "");
  // `a` differs in mode alone. `link` is unchanged because its own state is recorded, not its
  // target's, and `sub` is unchanged because a Node holds no times or child list.
  EXPECT_EQ(tree_difference(before, tree_state(dir.path())), "  changed a\n  removed sub/b\n  added c\n");
  EXPECT_TRUE(tree_state(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace testkit
