/*
 * Apart from a check of the time stamp, runs the free file functions and the StateRoot methods of
 * the same names on real files and judges them by what is left on disk. The ConfinedRoot tests
 * share a fixture with a state tree and a sibling directory outside it: they plant links, climb
 * with "..", set umasks or replace the root, then compare contents and modes. The Files tests call
 * the free functions alone, on scratch directories or /proc. The umask and the openat2 switch
 * belong to the whole process, so a test that changes one must put it back for those that follow.
 */
#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/state_root.h"
#include "support/store/test_support.h"

namespace pelk {
namespace {

// A second route to the same format, through gmtime_r and strftime, so that the stamp is not
// compared with its own code.
std::string strftime_utc(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(UtcNow, IsTheCurrentUtcSecondInRfc3339) {
  // The same clock as the stamp: time(2) reads a coarser clock that can lag it by a tick.
  auto clock = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  // The stamp is taken between two readings, so it equals one of them even when the second turns:
  // with before at :09 and the stamp at :10, after is :10 too.
  std::time_t before = clock();
  std::string now = utc_now_rfc3339();
  std::time_t after = clock();
  // regex_match must match the whole string, so a fraction of a second or an offset such as
  // "+00:00" fails here.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  // A second may pass between the three readings, never more.
  EXPECT_TRUE(now == strftime_utc(before) || now == strftime_utc(after))
      << now << " vs " << strftime_utc(before) << " .. " << strftime_utc(after);
}

using testing::ScratchDir;

// Sets the umask for the length of a test.
class Umask {
 public:
  // umask(2) sets the new mask and returns the previous one, so this one call both applies `mask`
  // and keeps what the destructor restores.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps setuid, setgid and sticky beside the permission bits, so a
  // comparison with 0700 also catches a stray special bit.
  return st.st_mode & 07777;
}

// The names and contents below a directory, without following links.
std::map<std::string, std::string> contents(const fs::path& dir) {
  // Sorted by relative path, so two snapshots compare equal whatever order the directory is listed
  // in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The link test must come first: is_regular_file() follows links, and a link to a file would
    // otherwise be recorded by its target's content.
    out[fs::relative(entry.path(), dir).string()] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                                    : entry.is_regular_file() ? read_file(entry.path()).value_or("?")
                                                                              : "<dir>";
  }
  return out;
}

// The state tree and the outside directory are siblings in one scratch directory, so "../outside"
// from the root reaches real files. Members are initialized in the order declared: scratch_ comes
// before the paths made from it, and state_ is constructed from root_ before the constructor's
// body creates that directory.
class ConfinedRoot : public ::testing::Test {
 protected:
  ConfinedRoot() : root_(scratch_.path() / "state"), outside_(scratch_.path() / "outside") {
    make_dirs(root_ / "pelkery" / "p" / "inbox");
    make_dirs(outside_ / "inbox");
    write_file_atomic(outside_ / "info.json", "outside");
    write_file_atomic(outside_ / "inbox" / "m", "outside message");
  }

  ScratchDir scratch_;
  fs::path root_;
  fs::path outside_;
  StateRoot state_{root_};
};

// Each case puts a link to the outside in one place of the tree and makes one change through it.
// The call must throw an error that speaks of the link, and the outside directory must look as it
// did before.
TEST_F(ConfinedRoot, NothingIsWrittenThroughALinkBelowTheRoot) {
  struct Case {
    const char* link;  // relative to the root, replaced by a link to outside_ (or to outside_/info.json)
    bool to_file;
    std::function<void(const fs::path& root)> write;  // through state_
  } cases[] = {
      {"pelkery", false, [this](const fs::path& r) { state_.make_dirs(r / "pelkery" / "q" / "inbox"); }},
      {"pelkery/p", false, [this](const fs::path& r) { state_.write_file_atomic(r / "pelkery/p/info.json", "{}"); }},
      {"pelkery/p", false, [this](const fs::path& r) { state_.touch_file(r / "pelkery/p/ready"); }},
      {"pelkery/p/inbox", false, [this](const fs::path& r) { state_.remove_file(r / "pelkery/p/inbox/m"); }},
      {"pelkery/p/inbox", false,
       [this](const fs::path& r) { state_.open_file(r / "pelkery/p/inbox/new", O_WRONLY | O_CREAT | O_EXCL); }},
      {"pelkery/p/inbox", false,
       [this](const fs::path& r) { state_.rename_entry(r / "pelkery/p/inbox/m", r / "pelkery/p/m"); }},
      {"pelkery/p/read", false,
       [this](const fs::path& r) {
         // The source is written in the real inbox first, so only the destination's directory is a
         // link when the rename runs.
         state_.write_file_atomic(r / "pelkery/p/inbox/m2", "x");
         state_.rename_no_replace(r / "pelkery/p/inbox/m2", r / "pelkery/p/read/m2");
       }},
      {"pelkery/p/tmp", false, [this](const fs::path& r) { state_.make_dirs(r / "pelkery/p/tmp"); }},
      {"sessions", false, [this](const fs::path& r) { state_.make_dirs(r / "sessions"); }},
      {"pelkery/p/.working-counter.lock", true,
       [this](const fs::path& r) { state_.open_file(r / "pelkery/p/.working-counter.lock", O_RDWR | O_CREAT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Every case starts from a new tree, since the one before left its link there.
    fs::remove_all(root_);
    make_dirs(root_ / "pelkery" / "p" / "inbox");
    fs::path link = root_ / c.link;
    // A symlink cannot be created over an existing entry. For "pelkery" this takes away the whole
    // subtree, for "sessions" there is nothing to remove.
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.to_file ? outside_ / "info.json" : outside_, link);
    auto before = contents(outside_);
    try {
      c.write(root_);
      // A call that returns normally is a failure even when the outside is unchanged.
      ADD_FAILURE() << "wrote through " << c.link;
    } catch (const Error& e) {
      // The wording is checked so that an Error with another cause, such as a missing directory,
      // does not count as refusing the link.
      EXPECT_NE(std::string(e.what()).find("is a symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_EQ(contents(outside_), before);
  }
}

// The rule against links starts below the root, so the state directory may itself be reached
// through one. Reading back by root_ shows that the write arrived in the link's target.
TEST_F(ConfinedRoot, TheRootItselfMayBeALink) {
  fs::path link = scratch_.path() / "link-to-state";
  fs::create_directory_symlink(root_, link);
  StateRoot through_link(link);
  through_link.write_file_atomic(link / "pelkery/p/info.json", "{}");
  EXPECT_EQ(read_file(root_ / "pelkery/p/info.json"), "{}");
  // A link in the root's own path is followed too, and a missing root is created through it.
  fs::path fresh = link / "pelkery" / "p" / "nested-root";
  StateRoot(fresh).make_dirs(fresh / "pelkery");
  EXPECT_TRUE(is_dir(root_ / "pelkery/p/nested-root/pelkery"));
}

// A link as the last component differs from one on the way: rename(2) replaces the entry itself,
// so the write succeeds and the link's target keeps its content.
TEST_F(ConfinedRoot, ALinkReplacedByAWriteIsReplacedNotFollowed) {
  fs::create_symlink(outside_ / "info.json", root_ / "pelkery/p/info.json");
  state_.write_file_atomic(root_ / "pelkery/p/info.json", "mine");
  EXPECT_EQ(read_file(outside_ / "info.json"), "outside");
  EXPECT_FALSE(fs::is_symlink(root_ / "pelkery/p/info.json"));
  EXPECT_EQ(read_file(root_ / "pelkery/p/info.json"), "mine");
}

TEST_F(ConfinedRoot, PathsThatClimbOutOfTheRootOrLieOutsideItAreRefused) {
  // Traced from the root: "pelkery/.." is back at the root, the next ".." is the scratch
  // directory, and "outside/x" then lies beside the state tree.
  EXPECT_THROW(state_.make_dirs(root_ / "pelkery" / ".." / ".." / "outside" / "x"), Error);
  EXPECT_THROW(state_.write_file_atomic(root_ / "pelkery" / ".." / ".." / "outside" / "info.json", "x"), Error);
  EXPECT_THROW(state_.make_dirs(outside_ / "x"), Error);
  EXPECT_THROW(state_.remove_file(outside_ / "info.json"), Error);
  EXPECT_THROW(StateRoot().write_file_atomic(outside_ / "info.json", "x"), Error) << "no root at all";
  EXPECT_EQ(read_file(outside_ / "info.json"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "x"));
}

TEST_F(ConfinedRoot, NewEntriesGetTheirModesWhateverTheUmask) {
  // Mask 0 removes nothing, so a mode asked for too widely would show. Mask 0277 removes the
  // owner's write bit as well: 0700 would become 0500 and 0600 would become 0400 if the mode were
  // left to mkdir(2) or open(2) alone.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    // The root goes too, so that it is also created under this mask; the "" entry below checks its
    // mode.
    fs::remove_all(root_);
    state_.make_dirs(root_ / "pelkery" / "p" / "inbox");
    state_.write_file_atomic(root_ / "pelkery/p/info.json", "{}");
    state_.open_file(root_ / "pelkery/p/lock", O_RDWR | O_CREAT);
    state_.open_file(root_ / "pelkery/p/inbox/m", O_WRONLY | O_CREAT | O_EXCL);
    for (const char* dir : {"", "pelkery", "pelkery/p", "pelkery/p/inbox"}) {
      EXPECT_EQ(mode_of(root_ / dir), 0700u) << dir;
    }
    for (const char* file : {"pelkery/p/info.json", "pelkery/p/lock", "pelkery/p/inbox/m"}) {
      EXPECT_EQ(mode_of(root_ / file), 0600u) << file;
    }
  }
}

// openat2 where the kernel has it, the walk where it has not: both refuse a link anywhere on the
// path and a path that leaves the directory, and answer a missing entry as open(2) does.
TEST_F(ConfinedRoot, OpeningBeneathRefusesLinksEitherWay) {
  fs::create_symlink(outside_, root_ / "pelkery/p/linked-dir");
  fs::create_symlink(outside_ / "info.json", root_ / "pelkery/p/linked-file");
  write_file_atomic(root_ / "pelkery/p/info.json", "mine");
  // Both ways must give the same errno: ELOOP for a link at the end or on the way, and EXDEV,
  // openat2's answer under RESOLVE_BENEATH, for a path that leaves the directory.
  struct Case {
    const char* relative;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {"pelkery/p/info.json", O_RDONLY, 0},
      {"./pelkery//p/info.json", O_RDONLY, 0},
      {"pelkery/p/inbox", O_RDONLY | O_DIRECTORY, 0},
      {"pelkery/p/new", O_WRONLY | O_CREAT | O_EXCL, 0},
      {"pelkery/p/missing", O_RDONLY, ENOENT},
      {"pelkery/q/info.json", O_RDONLY, ENOENT},
      {"pelkery/p/linked-file", O_RDONLY, ELOOP},
      {"pelkery/p/linked-dir/info.json", O_RDONLY, ELOOP},
      {"pelkery/p/linked-dir/new", O_WRONLY | O_CREAT, ELOOP},
      {"pelkery/../../outside/info.json", O_RDONLY, EXDEV},
      {"../outside/info.json", O_RDONLY, EXDEV},
  };
  const UniqueFd root = open_directory(root_);
  for (bool openat2 : {true, false}) {
    use_openat2(openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.relative) + (openat2 ? " (openat2)" : " (walk)"));
      // The O_EXCL case has to create this file in both rounds, so the one from the first round
      // must be gone; removing a missing file is no error.
      fs::remove(root_ / "pelkery/p/new");
      // Keeps a value left by an earlier call from passing for this case's errno.
      errno = 0;
      const UniqueFd fd(open_beneath(root.get(), c.relative, c.flags, 0600));
      if (c.error == 0) {
        EXPECT_GE(fd.get(), 0) << std::strerror(errno);
        // None of the cases asks for O_CLOEXEC, so the flag seen here was added by open_beneath.
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      } else {
        EXPECT_LT(fd.get(), 0);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
      }
    }
  }
  // Back to the default, as the switch outlives this test.
  use_openat2(true);
  EXPECT_EQ(read_file(outside_ / "info.json"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
}

// A long-lived process keeps the root open; a root removed and made again is found again.
TEST_F(ConfinedRoot, ARootMadeAgainIsOpenedAgain) {
  state_.write_file_atomic(root_ / "pelkery/p/info.json", "before");
  EXPECT_EQ(state_.read_file(root_ / "pelkery/p/info.json"), "before");
  fs::remove_all(root_);
  // A descriptor held on the removed directory stays valid, yet the answer must be that of a
  // missing file, not an error.
  EXPECT_EQ(state_.read_file(root_ / "pelkery/p/info.json"), std::nullopt);
  make_dirs(root_ / "pelkery" / "p");
  // The root is remade with the free functions, so state_ is not told of the new directory and has
  // to find it by itself.
  write_file_atomic(root_ / "pelkery/p/info.json", "after");
  EXPECT_EQ(state_.read_file(root_ / "pelkery/p/info.json"), "after");
  state_.write_file_atomic(root_ / "pelkery/p/record", "written");
  EXPECT_EQ(read_file(root_ / "pelkery/p/record"), "written");
  // Harder than a removal: the moved directory still works, so a descriptor held on it would
  // accept new entries and no failing call would give the change away.
  fs::rename(root_, scratch_.path() / "moved");
  make_dirs(root_ / "pelkery" / "p");
  state_.make_dirs(root_ / "pelkery/p/inbox");
  EXPECT_TRUE(is_dir(root_ / "pelkery/p/inbox")) << "made in the new root, not the moved one";
}

TEST(Files, ReadingSomethingOtherThanARegularFileIsAnErrorNotAWait) {
  ScratchDir scratch;
  fs::path fifo = scratch.path() / "info.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open(2) of a FIFO for reading waits for a writer, and none comes here, so a blocking
  // read would hang the test instead of failing it.
  EXPECT_THROW(read_file(fifo), Error);
  EXPECT_THROW(read_file(scratch.path()), Error);
  EXPECT_EQ(read_file(scratch.path() / "missing"), std::nullopt);
}

// Relative to an open directory a file is read whole, through a link as read_file reads it, and
// never waited on.
TEST(Files, ReadingAtADirectoryReadsTheWholeFileAndNeverWaits) {
  ScratchDir scratch;
  const fs::path perch = scratch.path() / "p";
  make_dirs(perch);
  std::string big(300 * 1024, 'x');  // more than one read of the old 64 KB buffer
  // A different last byte shows that the end of the file arrived, and in its place.
  big.back() = 'y';
  write_file_atomic(perch / "info.json", big);
  write_file_atomic(perch / "empty", "");
  fs::create_symlink(perch / "info.json", perch / "link");
  ASSERT_EQ(::mkfifo((perch / "fifo").c_str(), 0600), 0);
  UniqueFd dir = open_directory(scratch.path());

  EXPECT_EQ(read_file_at(dir.get(), scratch.path(), "p/info.json"), big);
  EXPECT_EQ(read_file_at(dir.get(), scratch.path(), "p/empty"), "");
  EXPECT_EQ(read_file_at(dir.get(), scratch.path(), "p/missing"), std::nullopt);
  // A regular file used as a directory on the way counts as missing too, though open(2) reports
  // ENOTDIR for it and not ENOENT.
  EXPECT_EQ(read_file_at(dir.get(), scratch.path(), "p/info.json/below"), std::nullopt);
  EXPECT_EQ(read_file_at(AT_FDCWD, {}, (perch / "info.json").c_str()), big);
  EXPECT_EQ(read_file(perch / "link"), big);
  EXPECT_EQ(read_file_at(dir.get(), scratch.path(), "p/link"), big);
  struct Refused {
    const char* name;
    const char* says;
  } refused[] = {{"p/fifo", "p/fifo: not a regular file"}, {"p", "p: not a regular file"}};
  for (const Refused& r : refused) {
    try {
      read_file_at(dir.get(), scratch.path(), r.name);
      ADD_FAILURE() << r.name << ": no error";
    } catch (const Error& e) {
      // The error has to name the directory joined with the relative name, as in
      // "<scratch>/p/fifo: not a regular file".
      EXPECT_NE(std::string(e.what()).find((scratch.path() / r.says).string()), std::string::npos) << e.what();
    }
  }
}

// Files of /proc tell no size; they are read to their end all the same.
TEST(Files, AFileWithoutASizeIsReadToItsEnd) {
  std::optional<std::string> cmdline = read_file("/proc/self/cmdline");
  ASSERT_TRUE(cmdline);
  std::string expected = ::testing::internal::GetArgvs().front();
  // The kernel ends each argument with a NUL, so the text before the first one is argv[0].
  EXPECT_EQ(cmdline->substr(0, cmdline->find('\0')), expected);
  std::optional<std::string> maps = read_file("/proc/self/smaps");
  ASSERT_TRUE(maps);
  // Each line of this file ends in a line feed, so another last byte would mean that reading
  // stopped inside a line.
  EXPECT_EQ(maps->back(), '\n');
  EXPECT_GT(maps->size(), 4096u) << "longer than the first read";
}

TEST(Files, ReplacingAFileLeavesOnlyTheNewContentUnderItsName) {
  ScratchDir scratch;
  fs::path record = scratch.path() / "info.json";
  // Readers that hold the old file keep reading the old content.
  write_file_atomic(record, "old");
  // This descriptor stays on the first file: a rename gives the name to another file and leaves
  // the open one as it was.
  UniqueFd reader = open_file(record, O_RDONLY);
  // The empty content follows a longer one, so bytes left over from the earlier file would show.
  for (std::string_view content : {"newer", "", "newest"}) {
    write_file_atomic(record, content, 0600);
    EXPECT_EQ(read_file(record), std::string(content));
    EXPECT_EQ(mode_of(record), 0600u);
  }
  char old[8] = {};
  // Asks for 8 bytes and gets the 3 of "old"; the zeroed buffer ends the string for the comparison
  // below.
  EXPECT_EQ(::read(reader.get(), old, sizeof old), 3);
  EXPECT_STREQ(old, "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename());
  // Four writes went through this directory, and none may leave its temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{"info.json"}));
}

TEST(Files, AFailedWriteLeavesNoTemporaryBehind) {
  ScratchDir scratch;
  // A directory in the way of the rename: the write fails after the temporary was written.
  fs::path blocked = scratch.path() / "blocked";
  fs::create_directories(blocked / "child");
  // rename(2) cannot put a file over a directory, so the call must remove its temporary file
  // before it throws.
  EXPECT_THROW(write_file_atomic(blocked, "new"), Error);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked"}));
}

}  // namespace
}  // namespace pelk
