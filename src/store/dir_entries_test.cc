#include "store/dir_entries.h"

#include <fcntl.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "support/store/test_support.h"

namespace pelk {
namespace {

using testing::ScratchDir;

// Every entry of a listing with its kind as the lister tells it: d for a directory, f for a
// regular file, o for anything else.
std::map<std::string, char> listed(DirEntries& dir) {
  std::map<std::string, char> entries;
  while (std::optional<DirEntries::Entry> entry = dir.next()) {
    entries[std::string(entry->name)] = dir.is_dir(*entry) ? 'd' : dir.is_regular(*entry) ? 'f' : 'o';
  }
  return entries;
}

// Opened by path and relative to an open directory, a listing gives the same entries and kinds,
// never "." or "..", and never follows a link to find a kind.
TEST(DirEntries, ListsNamesAndKindsOpenedEitherWay) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "perch";
  make_dirs(dir / "inbox");
  write_file_atomic(dir / "info.json", "{}");
  fs::create_symlink(dir / "inbox", dir / "link-to-dir");
  fs::create_symlink(dir / "info.json", dir / "link-to-file");
  const std::map<std::string, char> expected = {
      {"inbox", 'd'}, {"info.json", 'f'}, {"link-to-dir", 'o'}, {"link-to-file", 'o'}};

  DirEntries by_path(dir, IfAbsent::EmptyIfNoEntry);
  EXPECT_TRUE(by_path.exists());
  EXPECT_EQ(listed(by_path), expected);

  UniqueFd parent = open_directory(scratch.path());
  DirEntries relative(parent.get(), scratch.path(), "perch", IfAbsent::EmptyIfNoEntry);
  EXPECT_EQ(relative.path(), dir);
  EXPECT_EQ(listed(relative), expected);
  // The descriptor is the listed directory's, for *at(2) calls on its entries.
  EXPECT_EQ(read_file_at(relative.fd(), dir, "info.json"), "{}");
}

// What a directory that is not there means is the caller's choice; every other failure to open
// throws, naming the path.
TEST(DirEntries, AnAbsentDirectoryListsAsEmptyOnlyAsTheCallerSays) {
  ScratchDir scratch;
  write_file_atomic(scratch.path() / "file", "x");
  fs::create_symlink("loop", scratch.path() / "loop");
  struct Case {
    const char* name;
    IfAbsent absent;
    bool throws;
  } cases[] = {
      {"nothing", IfAbsent::EmptyIfNoEntry, false},       {"nothing", IfAbsent::EmptyIfNoDirectory, false},
      {"nothing/below", IfAbsent::EmptyIfNoEntry, false}, {"file", IfAbsent::EmptyIfNoEntry, true},
      {"file", IfAbsent::EmptyIfNoDirectory, false},      {"file/below", IfAbsent::EmptyIfNoDirectory, false},
      {"loop", IfAbsent::EmptyIfNoDirectory, true},
  };
  UniqueFd parent = open_directory(scratch.path());
  for (const Case& c : cases) {
    const fs::path path = scratch.path() / c.name;
    for (std::size_t way = 0; way < 2; ++way) {
      SCOPED_TRACE(std::string(c.name) + (way == 0 ? " by path" : " relative"));
      if (c.throws) {
        try {
          if (way == 0) {
            DirEntries dir(path, c.absent);
          } else {
            DirEntries dir(parent.get(), scratch.path(), c.name, c.absent);
          }
          ADD_FAILURE() << "no error";
        } catch (const Error& e) {
          EXPECT_NE(std::string(e.what()).find("cannot list " + path.string() + ": "), std::string::npos) << e.what();
        }
        continue;
      }
      std::optional<DirEntries> dir;
      if (way == 0) {
        dir.emplace(path, c.absent);
      } else {
        dir.emplace(parent.get(), scratch.path(), c.name, c.absent);
      }
      EXPECT_FALSE(dir->exists());
      EXPECT_EQ(dir->fd(), -1);
      EXPECT_FALSE(dir->next().has_value());
    }
  }
}

// A directory whose entries fill more than one read of the kernel's listing is listed whole, and
// a kept descriptor lists from its first entry each time, with what came since.
TEST(DirEntries, ListsEveryEntryOfALargeDirectoryAndAgainFromAKeptDescriptor) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "many";
  std::map<std::string, char> expected;
  make_dirs(dir);
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "message-with-a-longish-name-" + std::to_string(i);
    UniqueFd(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    expected[name] = 'f';
  }
  DirEntries by_path(dir, IfAbsent::EmptyIfNoEntry);
  EXPECT_EQ(listed(by_path), expected);

  const UniqueFd kept = open_directory(dir);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DirEntries again(kept.get(), dir, round > 0);
    EXPECT_EQ(listed(again), expected);
    EXPECT_EQ(again.fd(), kept.get());
    make_dirs(dir / "later");
    expected["later"] = 'd';
  }
  fs::remove_all(dir);
  DirEntries removed(kept.get(), dir);
  EXPECT_FALSE(removed.next()) << "a directory removed since it was opened holds nothing";
}

}  // namespace
}  // namespace pelk
