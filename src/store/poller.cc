#include "poller.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "error.h"
#include "files.h"
#include "watch.h"

namespace pelk {

namespace {

constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::size_t kPruneEvery = 64;

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

class Poller {
 public:
  Poller(const Perch& perch, const PollOptions& options) : paths_(perch.paths), inbox_(perch.paths), options_(options) {}

  PollOutcome run() {
    // Watch first, look second: nothing that arrives in between can be missed.
    try {
      inbox_wd_ = watch_.add(paths_.inbox(), IN_MOVED_TO | kGone);
      perch_wd_ = watch_.add(paths_.dir, IN_DELETE | IN_MOVED_FROM | kGone);
    } catch (const Error&) {
      if (std::optional<PollEnd> end = check_store()) return {*end, handed_out_};  // gone meanwhile
      throw;
    }
    if (std::optional<PollEnd> end = check_store()) return {*end, handed_out_};
    options_.on_watching();
    sweep();
    for (;;) {
      std::vector<PendingMessage> pending = inbox_.pending();
      if (wakes_poller(pending)) {
        std::size_t before = handed_out_;
        if (hand_out(pending)) return {PollEnd::Interrupted, handed_out_};
        if (handed_out_ > before && options_.once) {
          inbox_.prune_read();
          return {PollEnd::HandedOut, handed_out_};
        }
        // Listing read/ is the dearest step of a hand-out; a few extra kept messages are not.
        if (handed_out_ - pruned_at_ >= kPruneEvery) {
          inbox_.prune_read();
          pruned_at_ = handed_out_;
        }
      }
      if (!waited_) {
        waited_ = true;
        options_.before_first_wait();  // what arrives meanwhile is in the watch's queue
      }
      if (std::optional<PollEnd> end = wait()) return {*end, handed_out_};
    }
  }

 private:
  // Hands out every pending message in order. Returns true when interrupted between two.
  bool hand_out(const std::vector<PendingMessage>& pending) {
    for (const PendingMessage& message : pending) {
      if (readable(options_.interrupt_fd)) return true;
      std::optional<fs::path> claimed = inbox_.claim(message.name);
      if (!claimed) continue;  // another poller took it
      std::string text;
      try {
        text = poll_output(read_message(*claimed));
      } catch (const Error& e) {
        // Kept in read/ rather than left to wake every poller again.
        options_.note(std::string("pelk: skipped an unreadable message: ") + e.what());
        continue;
      }
      try {
        write_all(options_.out_fd, text, "standard output");
      } catch (const Error& e) {
        inbox_.give_back(message.name);
        throw failure(std::string(e.what()) + "; the message is back in the inbox");
      }
      ++handed_out_;
    }
    return false;
  }

  // Sleeps until the inbox may have changed. Returns how the poll ends, if it does.
  std::optional<PollEnd> wait() {
    pollfd fds[2] = {{watch_.fd(), POLLIN, 0}, {options_.interrupt_fd, POLLIN, 0}};
    int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(options_.rescan.count(), INT32_MAX));
    int n = ::poll(fds, options_.interrupt_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) return std::nullopt;
      throw failure(errno_text("cannot wait for messages", errno));
    }
    if (n == 0) {  // the safety net
      if (std::optional<PollEnd> end = check_store()) return end;
      sweep();
      return std::nullopt;
    }
    if (fds[1].revents != 0 && options_.interrupt_fd >= 0) return PollEnd::Interrupted;
    for (const WatchEvent& event : watch_.drain()) {
      if (event.mask & IN_Q_OVERFLOW) {
        if (std::optional<PollEnd> end = check_store()) return end;
        continue;
      }
      bool ours = event.wd == inbox_wd_ || event.wd == perch_wd_;
      if (ours && event.name.empty() && (event.mask & kGone)) return PollEnd::Removed;
      if (event.wd == perch_wd_ && event.name == "ready") return PollEnd::Stopped;
    }
    return std::nullopt;
  }

  std::optional<PollEnd> check_store() const {
    if (!is_dir(paths_.inbox())) return PollEnd::Removed;
    if (!path_exists(paths_.ready())) return PollEnd::Stopped;
    return std::nullopt;
  }

  void sweep() {
    try {
      inbox_.sweep_abandoned();
    } catch (const Error& e) {
      options_.note(std::string("pelk: ") + e.what());
    }
  }

  PerchPaths paths_;
  Inbox inbox_;
  const PollOptions& options_;
  Watch watch_;
  int inbox_wd_ = -1;
  int perch_wd_ = -1;
  std::size_t handed_out_ = 0;
  bool waited_ = false;
  std::size_t pruned_at_ = 0;
};

}  // namespace

std::string poll_output(const Message& message) {
  std::string text = "__REPLY_TO__:" + message.header.from + "\n";
  text.reserve(text.size() + message.body.size() + 1);
  text += message.body;
  if (message.body.empty() || message.body.back() != '\n') text += '\n';
  return text;
}

bool wakes_poller(const std::vector<PendingMessage>& pending) {
  return std::any_of(pending.begin(), pending.end(), [](const PendingMessage& m) { return !m.deferred; });
}

PollOutcome poll_messages(const Perch& perch, const PollOptions& options) {
  return Poller(perch, options).run();
}

}  // namespace pelk
