/*
 * Checks project_of against real directories in a scratch folder, and project_key against paths
 * that need not exist, since the key comes from the path's text alone. The first test goes through
 * the ways of reaching one project; the second checks the shape of keys and pins two of them.
 */
#include "live/project.h"

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "testkit/scratch_dir.h"

namespace pelk::live {
namespace {

TEST(Project, TheGitTopLevelOfTheWorkingDirectoryElseTheDirectoryItself) {
  testkit::ScratchDir dir("live_project");
  const fs::path repo = dir.path() / "repo";
  make_dirs(repo / ".git");
  make_dirs(repo / "src/deep");
  const fs::path worktree = dir.path() / "wt";
  make_dirs(worktree / "sub");
  write_file_atomic(worktree / ".git", "gitdir: elsewhere\n");  // a worktree's .git is a file
  const fs::path plain = dir.path() / "plain/dir";
  make_dirs(plain);

  EXPECT_EQ(project_of(repo).dir, repo);
  EXPECT_EQ(project_of(repo / "src/deep").dir, repo);
  // The ".." and the trailing slash must both go before the climb, or the result would not equal
  // the plain path.
  EXPECT_EQ(project_of(repo / "src/deep/../deep/").dir, repo);
  EXPECT_EQ(project_of(worktree / "sub").dir, worktree);
  EXPECT_EQ(project_of(plain).dir, plain);
  EXPECT_EQ(project_of(repo / "src").key, project_of(repo).key) << "one project, one key";
  EXPECT_NE(project_of(worktree).key, project_of(repo).key);
  // Reached through a link: the same project.
  fs::create_directory_symlink(repo / "src", dir.path() / "link");
  // The link's own parent holds no .git; the repo is found because the link is resolved before the
  // climb.
  EXPECT_EQ(project_of(dir.path() / "link").key, project_of(repo).key);
  EXPECT_THROW(project_of("relative/dir"), Error);
}

TEST(Project, KeysAreIdsThatKeepAlikeNamedCheckoutsApart) {
  EXPECT_NE(project_key("/home/a/pelk"), project_key("/home/b/pelk"));
  EXPECT_EQ(project_key("/home/a/pelk"), project_key("/home/a/pelk"));
  EXPECT_TRUE(project_key("/home/a/pelk").starts_with("pelk-"));
  // In turn: a plain name, an empty one, blanks and brackets, a leading dot, a leading dash, bytes
  // outside ASCII, and a name over 40 bytes.
  for (const char* dir :
       {"/home/a/pelk", "/", "/srv/my project (copy)", "/x/.hidden", "/x/-dash", "/x/\xc3\xa9t\xc3\xa9",
        "/x/a-very-long-name-of-a-directory-that-goes-on-and-on-and-on-and-on"}) {
    const std::string key = project_key(dir);
    EXPECT_TRUE(is_valid_id(key)) << dir << " -> " << key;
  }
  // Stable from build to build: it names folders that outlive the program.
  EXPECT_EQ(project_key("/home/a/pelk"), "pelk-d4f4c42b");
  // The blank turns into a dash in the name, while the hash is taken over the path as it was
  // given.
  EXPECT_EQ(project_key("/srv/my project"), "my-project-bdb877ab");
}

}  // namespace
}  // namespace pelk::live
