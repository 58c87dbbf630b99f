/*
 * Exercises the listener locks on a perch in a temporary store, through real lock files and real
 * processes. Lock state is read back with the query functions, which open the file themselves, so
 * they see a lock even when the asking process holds it. Where a holder must be another process,
 * or must die without cleaning up, a forked child takes the lock and is killed with SIGKILL. The
 * remaining tests take locks in the test process, one of them with a second thread as the rival.
 * Claims are made directly on the inbox, without a poller, and so count as stranded.
 */
#include "store/listener_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/files.h"
#include "store/inbox.h"
#include "store/perch.h"
#include "support/store/store_testing.h"

namespace pelk {
namespace {

using namespace std::chrono_literals;

// Declaration order matters: the store comes from `temp`, the perch from the store and the inbox
// from the perch's paths.
class ListenerLockTest : public ::testing::Test {
 protected:
  testing::TempStore temp;
  Store store = temp.store();
  Perch perch = store.setup("p", ::getpid(), "");
  Inbox inbox{perch.paths};
};

// A child process that takes the perch's lock and holds it until it is killed.
struct LockHolder {
  explicit LockHolder(const PerchPaths& paths) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid = ::fork();
    if (pid == 0) {
      try {
        ListenerLock lock = ListenerLock::acquire(paths, "p");
        char ok = 'y';
        if (::write(fds[1], &ok, 1) != 1) ::_exit(3);
        // The child must never return into the test body, or it would run the rest of the test a
        // second time.
        for (;;) ::pause();
      } catch (...) {
        ::_exit(2);
      }
    }
    ::close(fds[1]);
    // With the parent's write end closed, a child that fails to get the lock ends the pipe: read
    // returns 0 and the expectation fails instead of blocking. A byte means acquire has returned,
    // so the pid is already in the file.
    char got = 0;
    EXPECT_EQ(::read(fds[0], &got, 1), 1) << "the holder did not get the lock";
    ::close(fds[0]);
  }
  ~LockHolder() { end(); }
  void end() {
    // Makes a second call harmless, and covers a failed fork: kill with pid -1 would signal every
    // process it is permitted to.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  pid_t pid = -1;
};

TEST_F(ListenerLockTest, NobodyListensUntilTheLockIsTaken) {
  EXPECT_FALSE(poller_presence(perch.paths).listening) << "no lock file yet";
  {
    ListenerLock lock = ListenerLock::acquire(perch.paths, "p");
    ListenerPresence presence = poller_presence(perch.paths);
    EXPECT_TRUE(presence.listening);
    EXPECT_EQ(presence.pid, ::getpid());
  }
  EXPECT_FALSE(poller_presence(perch.paths).listening) << "released with the lock";
  // Only the lock goes; the file stays, so its existence says nothing about a listener.
  EXPECT_TRUE(path_exists(perch.paths.poller_lock()));
}

// Either listener makes a perch listened to; each is told apart, with its pid.
TEST_F(ListenerLockTest, EitherListenerMakesThePerchListenedTo) {
  EXPECT_FALSE(listeners_at(perch.paths).listening());
  {
    TakeoverOptions as_watcher;
    as_watcher.kind = ListenerKind::Watcher;
    ListenerLock watcher = ListenerLock::acquire(perch.paths, "p", as_watcher);
    Listeners listeners = listeners_at(perch.paths);
    EXPECT_TRUE(listeners.listening());
    EXPECT_EQ(listeners.watcher.pid, ::getpid());
    EXPECT_FALSE(listeners.poller.listening);
  }
  EXPECT_FALSE(listeners_at(perch.paths).listening()) << "released with the watcher's lock";
  ListenerLock poller = ListenerLock::acquire(perch.paths, "p");
  Listeners listeners = listeners_at(perch.paths);
  EXPECT_TRUE(listeners.listening());
  EXPECT_EQ(listeners.poller.pid, ::getpid());
  EXPECT_FALSE(listeners.watcher.listening);
}

TEST_F(ListenerLockTest, ASecondPollerIsRefusedWithThePerchAndTheRunningPid) {
  // The child names no agent host and so writes 0, which reads back as none. The second acquire
  // therefore refuses without the three-second wait for a holder that outlived its host.
  LockHolder first(perch.paths);
  ListenerPresence presence = poller_presence(perch.paths);
  EXPECT_TRUE(presence.listening);
  EXPECT_EQ(presence.pid, first.pid);
  try {
    ListenerLock::acquire(perch.paths, "p");
    ADD_FAILURE() << "a second lock was granted";
  } catch (const Error& e) {
    EXPECT_EQ(e.exit(), Exit::Failure);
    std::string what = e.what();
    EXPECT_NE(what.find("perch 'p' already has a poller (pid " + std::to_string(first.pid) + ")"), std::string::npos)
        << what;
    EXPECT_NE(what.find("--takeover"), std::string::npos) << what;
  }
}

TEST_F(ListenerLockTest, AKilledHolderLeavesNothingHeldEvenWithItsPidInTheFile) {
  LockHolder first(perch.paths);
  // Copied first, because end() resets the field to -1.
  pid_t dead = first.pid;
  first.end();
  EXPECT_FALSE(poller_presence(perch.paths).listening);
  // The file still names the dead pid; a reuse of that pid must not make it a poller.
  ListenerLock lock = ListenerLock::acquire(perch.paths, "p");
  EXPECT_EQ(poller_presence(perch.paths).pid, ::getpid());
  EXPECT_NE(::getpid(), dead);
}

TEST_F(ListenerLockTest, ATakeoverThatIsNotAnsweredGivesUpAndWithdrawsItsRequest) {
  LockHolder first(perch.paths);  // holds the lock, never looks at requests
  TakeoverOptions options;
  options.takeover = true;
  // Bounds the retries, which come every 5 ms; the default would hold the test for ten seconds.
  options.wait = 200ms;
  std::string noted;
  options.note = [&noted](std::string_view text) { noted += text; };
  EXPECT_THROW(ListenerLock::acquire(perch.paths, "p", options), Error);
  EXPECT_NE(noted.find("asking the poller of 'p'"), std::string::npos) << noted;
  EXPECT_FALSE(path_exists(perch.paths.takeover_request()));
}

TEST_F(ListenerLockTest, ATakeoverGetsTheLockOnceTheRunningPollerLetsGo) {
  std::optional<ListenerLock> first = ListenerLock::acquire(perch.paths, "p");
  std::thread taker;
  std::optional<ListenerLock> second;
  taker = std::thread([&] {
    TakeoverOptions options;
    options.takeover = true;
    second = ListenerLock::acquire(perch.paths, "p", options);
  });
  // The running poller sees the request; within this process the asker is this pid, which a
  // poller ignores as its own, so look at the file directly.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!path_exists(perch.paths.takeover_request()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(path_exists(perch.paths.takeover_request()));
  // Must come before the join: the taker can finish only once this lock is free.
  first.reset();
  taker.join();
  EXPECT_TRUE(second.has_value());
  EXPECT_FALSE(path_exists(perch.paths.takeover_request())) << "the answered request is removed";
}

TEST_F(ListenerLockTest, ARequestOfADeadProcessIsVoid) {
  ListenerLock lock = ListenerLock::acquire(perch.paths, "p");
  // Linux gives out only pids below 4194304, so no process can have this one.
  write_file_atomic(perch.paths.takeover_request(), "4194304\n");
  EXPECT_FALSE(lock.takeover_requested());
  EXPECT_FALSE(path_exists(perch.paths.takeover_request()));
  write_file_atomic(perch.paths.takeover_request(), "1\n");  // init: alive, and not this process
  EXPECT_EQ(lock.takeover_requested(), 1);
}

TEST_F(ListenerLockTest, ClaimsOfADeadPollerGoBackUnlessAPollerListens) {
  std::string a = inbox.deliver({"s", "t"}, "a", false);
  std::string b = inbox.deliver({"s", "t"}, "b", false);
  ASSERT_TRUE(inbox.claim(a));
  ASSERT_TRUE(inbox.claim(b));
  EXPECT_TRUE(inbox.pending().empty());
  EXPECT_EQ(count_stranded_claims(perch.paths), 2u);
  {
    LockHolder running(perch.paths);
    EXPECT_EQ(count_stranded_claims(perch.paths), 0u) << "a live poller's claims are its own";
    // The holder has byte 0 but not the guard on byte 1, so the call gets the guard at once, finds
    // a poller and moves nothing.
    EXPECT_EQ(return_stranded_claims(perch.paths), 0u);
    EXPECT_EQ(inbox.claimed().size(), 2u);
  }
  EXPECT_EQ(return_stranded_claims(perch.paths), 2u);
  ASSERT_EQ(inbox.pending().size(), 2u);
  EXPECT_EQ(inbox.pending()[0].name, a) << "back under its own name, in its place";
  EXPECT_TRUE(inbox.claimed().empty());
}

TEST_F(ListenerLockTest, TheNewPollerPutsBackWhatTheDeadOneClaimed) {
  std::string a = inbox.deliver({"s", "t"}, "a", false);
  ASSERT_TRUE(inbox.claim(a));
  ListenerLock lock = ListenerLock::acquire(perch.paths, "p");
  // Acquiring alone moves no claims. The free function would return 0 here, since this very lock
  // makes a poller present.
  EXPECT_EQ(lock.return_stranded_claims(), 1u);
  EXPECT_EQ(inbox.pending().size(), 1u);
}

TEST_F(ListenerLockTest, ALinkAsTheLockFileIsRefused) {
  // The link's target does not exist, so an open that followed it with O_CREAT would create
  // `elsewhere`.
  fs::create_symlink(temp.dir() / "elsewhere", perch.paths.poller_lock());
  EXPECT_THROW(ListenerLock::acquire(perch.paths, "p"), Error);
  EXPECT_FALSE(path_exists(temp.dir() / "elsewhere"));
  std::string why;
  EXPECT_FALSE(poller_presence(perch.paths, &why).listening);
}

}  // namespace
}  // namespace pelk
