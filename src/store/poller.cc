#include "poller.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "error.h"
#include "files.h"
#include "watch.h"

namespace pelk {

namespace {

constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::size_t kPruneEvery = 64;
constexpr std::string_view kTakeoverName = "poller.takeover";

using Clock = std::chrono::steady_clock;

// The message's id: its file name without the suffix.
std::string_view message_id(std::string_view name) {
  for (std::string_view suffix : {kNormalSuffix, kDeferredSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

class Poller {
 public:
  Poller(const Perch& perch, const PollerLock& lock, const PollOptions& options)
      : paths_(perch.paths), inbox_(perch.paths), lock_(lock), options_(options) {}

  PollOutcome run() {
    // Watch first, look second: nothing that arrives in between can be missed.
    try {
      inbox_wd_ = watch_.add(paths_.inbox(), IN_MOVED_TO | kGone);
      perch_wd_ = watch_.add(paths_.dir, IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kGone);
    } catch (const Error&) {
      if (std::optional<PollEnd> end = check_store()) return outcome(*end);  // gone meanwhile
      throw;
    }
    if (std::optional<PollEnd> end = check_store()) return outcome(*end);
    // Opens (and makes) inbox/, claimed/ and read/ before anything is claimed: a link planted
    // there fails the poll while every message is still pending.
    inbox_.open();
    options_.on_watching();
    if (takeover_asked()) return outcome(PollEnd::TakenOver);
    returned_ = lock_.return_stranded_claims();
    if (returned_ > 0) {
      options_.note("pelk: " + std::to_string(returned_) + (returned_ == 1 ? " message" : " messages") +
                    " claimed by a poller that ended before writing " + (returned_ == 1 ? "it" : "them") +
                    " out whole went back into the inbox");
    }
    sweep();
    idle_since_ = Clock::now();
    for (;;) {
      std::vector<PendingMessage> pending = inbox_.pending();
      if (wakes_poller(pending)) {
        std::size_t before = handed_out_;
        std::optional<PollEnd> end = hand_out(pending);
        if (handed_out_ > before) idle_since_ = Clock::now();
        if (end) return outcome(*end);
        if (handed_out_ > before && options_.once) {
          inbox_.prune_read();
          return outcome(PollEnd::HandedOut);
        }
        // Listing read/ is the dearest step of a hand-out; a few extra kept messages are not.
        if (handed_out_ - pruned_at_ >= kPruneEvery) {
          inbox_.prune_read();
          pruned_at_ = handed_out_;
        }
      }
      if (look_again_) {  // events were read while handing out: what they announced is not seen yet
        look_again_ = false;
        continue;
      }
      std::optional<std::chrono::milliseconds> left = time_left();
      if (left && left->count() <= 0) return outcome(PollEnd::TimedOut);
      if (!waited_) {
        waited_ = true;
        options_.before_first_wait();  // what arrives meanwhile is in the watch's queue
      }
      if (std::optional<PollEnd> end = wait(left)) return outcome(*end);
    }
  }

 private:
  PollOutcome outcome(PollEnd end) const {
    PollOutcome result{end, handed_out_, std::nullopt, returned_};
    if (end == PollEnd::TakenOver) result.taken_over_by = taken_over_by_;
    return result;
  }

  std::optional<std::chrono::milliseconds> time_left() const {
    if (!options_.timeout) return std::nullopt;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since_);
    return *options_.timeout - spent;
  }

  // Hands out the pending messages in order. Returns how the poll ends when it ends between two.
  std::optional<PollEnd> hand_out(const std::vector<PendingMessage>& pending) {
    for (const PendingMessage& message : pending) {
      if (std::optional<PollEnd> end = between_messages()) return end;
      if (!inbox_.claim(message.name)) continue;  // gone (stop --all and a sweep, say)
      std::string text;
      try {
        Message m = inbox_.read_claimed(message.name);
        text = options_.format == PollFormat::Jsonl ? poll_output_jsonl(message_id(message.name), m, message.deferred)
                                                    : poll_output(m);
      } catch (const Error& e) {
        // Done rather than left to wake every poller again.
        options_.note(std::string("pelk: skipped an unreadable message: ") + e.what());
        inbox_.done(message.name);
        continue;
      }
      try {
        write_all(options_.out_fd, text, "standard output");
      } catch (const Error& e) {
        inbox_.give_back(message.name);
        throw failure(std::string(e.what()) + "; the message is back in the inbox");
      }
      // Written whole: only now is it handed out.
      inbox_.done(message.name);
      ++handed_out_;
    }
    return std::nullopt;
  }

  // One look, without waiting, at the signal descriptor and the watch.
  std::optional<PollEnd> between_messages() {
    pollfd fds[2] = {{watch_.fd(), POLLIN, 0}, {options_.interrupt_fd, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, options_.interrupt_fd >= 0 ? 2 : 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    if (options_.interrupt_fd >= 0 && fds[1].revents != 0) return PollEnd::Interrupted;
    if (fds[0].revents != 0) {
      look_again_ = true;
      return handle_events();
    }
    return std::nullopt;
  }

  // Sleeps until the inbox may have changed, at most `left`. Returns how the poll ends, if it does.
  std::optional<PollEnd> wait(std::optional<std::chrono::milliseconds> left) {
    pollfd fds[2] = {{watch_.fd(), POLLIN, 0}, {options_.interrupt_fd, POLLIN, 0}};
    std::chrono::milliseconds sleep = options_.rescan;
    if (left) sleep = std::min(sleep, *left);
    int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(sleep.count(), 0, INT32_MAX));
    int n = ::poll(fds, options_.interrupt_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) return std::nullopt;
      throw failure(errno_text("cannot wait for messages", errno));
    }
    if (n == 0) {  // the safety net, or the timeout
      if (std::optional<PollEnd> end = check_store()) return end;
      if (takeover_asked()) return PollEnd::TakenOver;
      sweep();
      return std::nullopt;
    }
    if (fds[1].revents != 0 && options_.interrupt_fd >= 0) return PollEnd::Interrupted;
    return handle_events();
  }

  // Reads the queued events; returns how the poll ends when one of them ends it.
  std::optional<PollEnd> handle_events() {
    for (const WatchEvent& event : watch_.drain()) {
      if (event.mask & IN_Q_OVERFLOW) {
        if (std::optional<PollEnd> end = check_store()) return end;
        if (takeover_asked()) return PollEnd::TakenOver;
        continue;
      }
      bool ours = event.wd == inbox_wd_ || event.wd == perch_wd_;
      if (ours && event.name.empty() && (event.mask & kGone)) return PollEnd::Removed;
      if (event.wd != perch_wd_) continue;
      if (event.name == kReadyFile && (event.mask & (IN_DELETE | IN_MOVED_FROM))) return PollEnd::Stopped;
      if (event.name == kTakeoverName && (event.mask & IN_MOVED_TO) && takeover_asked()) return PollEnd::TakenOver;
    }
    return std::nullopt;
  }

  bool takeover_asked() {
    try {
      taken_over_by_ = lock_.takeover_requested();
    } catch (const Error& e) {
      options_.note(std::string("pelk: ") + e.what());
      return false;
    }
    return taken_over_by_.has_value();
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
  const PollerLock& lock_;
  const PollOptions& options_;
  Watch watch_;
  int inbox_wd_ = -1;
  int perch_wd_ = -1;
  std::size_t handed_out_ = 0;
  std::size_t returned_ = 0;
  bool waited_ = false;
  bool look_again_ = false;
  std::size_t pruned_at_ = 0;
  Clock::time_point idle_since_;
  std::optional<std::int64_t> taken_over_by_;
};

}  // namespace

std::string poll_output(const Message& message) {
  std::string text = "__REPLY_TO__:" + message.header.from + "\n";
  text.reserve(text.size() + message.body.size() + 1);
  text += message.body;
  if (message.body.empty() || message.body.back() != '\n') text += '\n';
  return text;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = s[i] << 16;
    if (rest == 2) v |= s[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string poll_output_jsonl(std::string_view id, const Message& message, bool deferred) {
  nlohmann::ordered_json line;
  line["id"] = std::string(id);
  line["from"] = message.header.from;
  line["time"] = message.header.sent;
  line["deferred"] = deferred;
  if (is_valid_utf8(message.body)) {
    line["body"] = message.body;
  } else {
    line["body_base64"] = base64(message.body);
  }
  // The header's fields come from a file anyone with access could have written: never throw on
  // them, replace what is not UTF-8.
  std::string text = line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  text += '\n';
  return text;
}

bool wakes_poller(const std::vector<PendingMessage>& pending) {
  return std::any_of(pending.begin(), pending.end(), [](const PendingMessage& m) { return !m.deferred; });
}

PollOutcome poll_messages(const Perch& perch, const PollerLock& lock, const PollOptions& options) {
  return Poller(perch, lock, options).run();
}

}  // namespace pelk
