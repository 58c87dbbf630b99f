/*
 * Runs the routing against real files in a scratch directory: a save is written,
 * route_project_context is called, and both its result and the context file are checked. The
 * refusals are told apart by a piece of their note, so rewording a note in the routing or envelope
 * code can fail these tests. The last test covers the stamps by which a caller notices a save.
 */
#include "live/routing.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "live/psyche.h"
#include "store/files.h"
#include "testkit/scratch_dir.h"

namespace pelk::live {
namespace {

// Inside the tests the plain name Routing means this fixture, so the result struct has to be
// written live::Routing.
class Routing : public ::testing::Test {
 protected:
  // One level below the scratch directory, so that a test can put a file outside the state root
  // and still have it cleaned up with the rest.
  fs::path root() const { return dir_.path() / ".qev"; }
  StateRoot state_root() const { return StateRoot(root()); }
  fs::path save() const { return saved_context(state_root(), "lead"); }
  fs::path routed() const { return project_context(state_root(), "pelk-1"); }
  void write_save(const std::string& text) {
    make_dirs(save().parent_path());
    write_file_atomic(save(), text);
  }

 private:
  testkit::ScratchDir dir_{"live_routing"};
};

TEST_F(Routing, TheProjectEnvelopesBodyIsWrittenBelowProjects) {
  write_save("<live-context>\nTask: x\n</live-context>\n<project-context>\nBuild: make\n</project-context>\n");
  const live::Routing done = route_project_context(state_root(), save(), "pelk-1");
  EXPECT_TRUE(done.routed) << done.note;
  EXPECT_EQ(read_file(routed()), "Build: make\n");
  // A later save replaces it whole.
  write_save("<live-context>\nTask: y\n</live-context>\n<project-context>\nBuild: ninja\n</project-context>\n");
  EXPECT_TRUE(route_project_context(state_root(), save(), "pelk-1").routed);
  EXPECT_EQ(read_file(routed()), "Build: ninja\n");
}

TEST_F(Routing, OnlyAWellFormedEnvelopeThatHoldsSomethingIsRouted) {
  // Routed first, so that each refused case below can show that it neither replaces nor removes an
  // earlier context.
  write_save("<project-context>\nkept\n</project-context>\n");
  ASSERT_TRUE(route_project_context(state_root(), save(), "pelk-1").routed);
  struct Case {
    std::string save, note;
  } cases[] = {
      {"<project-context name=\"pelk\">\nBuild: x\n</project-context>\n", "not exactly <project-context>"},
      {"<project-context>\nBuild: x\n", "never closed"},
      {"<live-context>\nonly this\n</live-context>\n", "there is no <project-context> envelope"},
      {"<project-context>\n(none)\n</project-context>\n", "is empty"},
      {"<project-context>\na\n</project-context>\n<project-context>\nb\n</project-context>\n", "more than one"},
  };
  for (const Case& c : cases) {
    write_save(c.save);
    const live::Routing skipped = route_project_context(state_root(), save(), "pelk-1");
    EXPECT_FALSE(skipped.routed) << c.save;
    EXPECT_NE(skipped.note.find(c.note), std::string::npos) << skipped.note;
    EXPECT_EQ(read_file(routed()), "kept\n") << "what was routed before stays";
  }
}

TEST_F(Routing, ASaveFileThatIsALinkOrTooLargeIsNotRead) {
  make_dirs(save().parent_path());
  // The link's target holds a well-formed envelope: were the link followed, it would be routed, so
  // only the link can be the reason for the refusal.
  write_file_atomic(root().parent_path() / "secret", "<project-context>\nsecret\n</project-context>\n");
  ::symlink((root().parent_path() / "secret").c_str(), save().c_str());
  const live::Routing linked = route_project_context(state_root(), save(), "pelk-1");
  EXPECT_FALSE(linked.routed);
  EXPECT_NE(linked.note.find("symbolic link"), std::string::npos) << linked.note;
  EXPECT_FALSE(path_exists(routed()));
  // The link goes first, so that the next save is a regular file and its size alone is tested.
  remove_file(save());
  // The body alone is 262144 bytes, just the bound; the tags and newlines add 38, so the size
  // check before the first read refuses it.
  write_save("<project-context>\n" + std::string(kMaxSaveBytes, 'x') + "\n</project-context>\n");
  const live::Routing large = route_project_context(state_root(), save(), "pelk-1");
  EXPECT_FALSE(large.routed);
  EXPECT_NE(large.note.find("more than"), std::string::npos) << large.note;
}

TEST_F(Routing, AStampChangesWithEveryWrite) {
  EXPECT_FALSE(stamp_of(save()));
  write_save("a");
  const std::optional<FileStamp> first = stamp_of(save());
  ASSERT_TRUE(first);
  EXPECT_EQ(stamp_of(save()), first);
  write_save("a");  // the same bytes again: a save all the same
  // Both saves are one byte long, so the size cannot tell them apart; the inode or the times must.
  EXPECT_NE(stamp_of(save()), first);
}

}  // namespace
}  // namespace pelk::live
