#include "store/host.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "process/process.h"
#include "support/store/test_support.h"

namespace pelk {
namespace {

TEST(ProcessInfo, ReadsTheParentAndTheNameEvenWithParenthesesInIt) {
  std::optional<ProcessInfo> self = process_info(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());

  // A command name may hold blanks and parentheses: "(a) b) (c".
  testing::ScratchDir dir;
  const std::filesystem::path odd = dir.path() / "(a) b) (c";
  std::filesystem::copy_file("/bin/sleep", odd);
  process::Child child = process::Command(odd.string()).arg("30").spawn();
  std::optional<ProcessInfo> info;
  for (int i = 0; i < 100 && (!info || info->name != "(a) b) (c"); ++i) {
    info = process_info(child.id());  // the name is the exec'd file's once exec has happened
    ::usleep(10000);
  }
  child.kill();
  child.wait();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "(a) b) (c");
  EXPECT_EQ(info->parent, ::getpid());
  EXPECT_FALSE(process_info(child.id())) << "reaped";
}

TEST(AgentHost, IsANamedAncestorElseTheParent) {
  // Run from a shell, the shell's parent stands for the host (the hooks' case, tested end to end).
  std::optional<ProcessInfo> parent = process_info(::getppid());
  ASSERT_TRUE(parent);
  const bool from_shell =
      parent->name == "bash" || parent->name == "sh" || parent->name == "dash" || parent->name == "zsh";
  const std::int64_t unnamed = from_shell ? parent->parent : ::getppid();

  auto host_named = [](std::optional<std::string> claude_pid) {
    Environment environment;
    environment.host_pid = std::move(claude_pid);
    return agent_host_pid(environment);
  };
  EXPECT_EQ(host_named(std::nullopt), unnamed);
  EXPECT_EQ(host_named(std::to_string(::getppid())), ::getppid()) << "a named ancestor";
  EXPECT_EQ(host_named(std::to_string(::getpid())), unnamed) << "this process is no ancestor of itself";
  for (const char* junk : {"x", "-5", "0", "99999999999"}) EXPECT_EQ(host_named(junk), unnamed) << junk;
}

}  // namespace
}  // namespace pelk
