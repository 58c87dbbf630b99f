/*
 * Turns the byte stream of one inotify descriptor into WatchEvent values. The constructor opens
 * the descriptor and the destructor closes it; add puts directories on it and drain reads what
 * they reported. drain depends on the non-blocking mode set at the start, since EAGAIN is how it
 * learns that the queue is empty.
 */
#include "store/watch.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/error.h"

namespace pelk {

Watch::Watch() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw failure(errno_text("cannot start watching the file system (inotify)", errno));
}

Watch::~Watch() { ::close(fd_); }

int Watch::add(const fs::path& dir, std::uint32_t mask) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(), mask | IN_ONLYDIR);
  if (wd < 0) throw failure(errno_text("cannot watch " + dir.string(), errno));
  return wd;
}

std::vector<WatchEvent> Watch::drain() {
  std::vector<WatchEvent> events;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return events;
      throw failure(errno_text("cannot read file system events", errno));
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buf + at, sizeof event);
      const char* name = buf + at + sizeof event;
      events.push_back(
          WatchEvent{event.wd, event.mask, event.len ? std::string(name, ::strnlen(name, event.len)) : std::string()});
      // The length includes null padding: "m1" with a len of 16 gives a 2-character name, yet the
      // next event starts 16 + 16 = 32 bytes on.
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
    // Room was left for the longest event: the queue held no more (saves a read at each wake).
    if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return events;
  }
}

}  // namespace pelk
