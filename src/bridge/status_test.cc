#include "bridge/status.h"

#include <gtest/gtest.h>

#include "store/error.h"
#include "testkit/scratch_dir.h"

namespace pelk::bridge {
namespace {

TEST(Status, WrittenAndReadBackWhole) {
  testkit::ScratchDir dir("pelk_status_test");
  const BridgePaths paths = bridge_paths(StateRoot(dir.path()));
  StatusRead nothing = read_status(paths);
  EXPECT_FALSE(nothing.running);
  EXPECT_FALSE(nothing.status);
  EXPECT_EQ(nothing.error, "");

  BridgeStatus status;
  status.machine = "a";
  status.pid = 42;
  status.connected = true;
  status.server = "nats://127.0.0.1:4222";
  status.outbox_depth = 3;
  status.outbox_oldest = "2026-01-01T00:00:00Z";
  status.held = 5;
  status.waiting = {{"carol", 2, "2026-01-01T00:00:01Z"}};
  status.dropped = {{"c", 3}};
  status.machines = {{"b", "2026-01-01T00:00:02Z", {{"bob", "listening"}, {"dan", "offline"}}}};
  write_status(paths, status);
  StatusRead read = read_status(paths);
  ASSERT_TRUE(read.status) << read.error;
  EXPECT_EQ(*read.status, status);
  EXPECT_FALSE(read.running) << "a status file alone is no running bridge";

  paths.root.write_file_atomic(paths.status(), "{\"machine\":\"a\"}");
  read = read_status(paths);
  EXPECT_FALSE(read.status);
  EXPECT_NE(read.error.find("status.json"), std::string::npos) << read.error;
  EXPECT_THROW(parse_status("not json"), Error);
}

TEST(Status, TheLockTellsWhetherABridgeRunsAndAdmitsOne) {
  testkit::ScratchDir dir("pelk_status_test");
  const BridgePaths paths = bridge_paths(StateRoot(dir.path()));
  {
    BridgeLock lock = BridgeLock::acquire(paths);
    EXPECT_TRUE(bridge_running(paths));
    EXPECT_TRUE(read_status(paths).running);
    EXPECT_THROW(BridgeLock::acquire(paths), Error);
  }
  EXPECT_FALSE(bridge_running(paths));
}

}  // namespace
}  // namespace pelk::bridge
