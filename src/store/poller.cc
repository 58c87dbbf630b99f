#include "store/poller.h"

#include <algorithm>
#include <string>
#include <utility>

#include "store/error.h"
#include "store/files.h"

namespace pelk {

namespace {

constexpr std::size_t kPruneEvery = 64;

using Clock = std::chrono::steady_clock;

}  // namespace

Poller::Poller(const Store& store, const Perch& perch, const ListenerStart& start)
    : listener_(store, perch, start, ListenerKind::Poller, IN_MOVED_TO) {}

PollOutcome Poller::run(const PollOptions& options) {
  std::optional<PollEnd> end = listener_.ended_early();
  try {
    if (!end) end = loop(options);
  } catch (...) {
    listener_.finish(std::nullopt);
    throw;
  }
  listener_.finish(end);
  PollOutcome outcome{*end, handed_out_, std::nullopt, returned_};
  if (*end == PollEnd::TakenOver) outcome.taken_over_by = listener_.taken_over_by();
  return outcome;
}

PollEnd Poller::loop(const PollOptions& options) {
  if (listener_.takeover_asked()) return PollEnd::TakenOver;
  Inbox& inbox = listener_.inbox();
  returned_ = listener_.lock().return_stranded_claims();
  if (returned_ > 0) {
    listener_.note("pelk: " + std::to_string(returned_) + (returned_ == 1 ? " message" : " messages") +
                   " claimed by a poller that ended before writing " + (returned_ == 1 ? "it" : "them") +
                   " out whole went back into the inbox");
  }
  listener_.sweep();
  just_looked_ = true;
  Clock::time_point idle_since = Clock::now();
  std::size_t pruned_at = 0;
  for (;;) {
    std::vector<PendingMessage> pending = inbox.pending();
    if (wakes_poller(pending)) {
      std::size_t before = handed_out_;
      std::optional<PollEnd> end = hand_out(pending, options);
      if (handed_out_ > before) idle_since = Clock::now();
      if (end) return *end;
      if (handed_out_ > before && options.once) {
        inbox.prune_read();
        return PollEnd::HandedOut;
      }
      // Listing read/ is the dearest step of a hand-out; a few extra kept messages are not.
      if (handed_out_ - pruned_at >= kPruneEvery) {
        inbox.prune_read();
        pruned_at = handed_out_;
      }
    }
    if (look_again_) {  // events were read while handing out: what they announced is not seen yet
      look_again_ = false;
      continue;
    }
    std::chrono::milliseconds sleep = options.rescan;
    if (options.timeout) {
      auto left = *options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since);
      if (left.count() <= 0) return PollEnd::TimedOut;
      sleep = std::min(sleep, left);
    }
    if (std::optional<PollEnd> end = listener_.wait(sleep, options.ends)) return *end;
    just_looked_ = true;
  }
}

std::optional<PollEnd> Poller::hand_out(const std::vector<PendingMessage>& pending, const PollOptions& options) {
  Inbox& inbox = listener_.inbox();
  // The first message goes out at once: the wait that woke the poller has just looked, or the
  // poller has just started and checked the perch (and a poller that hands out one message and
  // ends, poll --once, then never sets up a watch). Before each further message it looks, so
  // that a stop or a takeover in a backlog ends it after the message it was writing.
  bool look = !std::exchange(just_looked_, false);
  for (const PendingMessage& message : pending) {
    if (std::exchange(look, true)) {
      if (std::optional<PollEnd> end = listener_.look(options.ends, look_again_)) return end;
    }
    if (!inbox.claim(message.name)) continue;  // gone (stop --all and a sweep, say)
    std::string text;
    try {
      Message m = inbox.read_claimed(message.name);
      text = format_message(options.format, message_id(message.name), m, message.deferred);
    } catch (const Error& e) {
      // Done rather than left to wake every poller again.
      listener_.note(std::string("pelk: skipped an unreadable message: ") + e.what());
      inbox.done(message.name);
      continue;
    }
    try {
      write_all(options.out_fd, text, "standard output");
    } catch (const Error& e) {
      inbox.give_back(message.name);
      throw failure(std::string(e.what()) + "; the message is back in the inbox");
    }
    // Written whole: only now is it handed out.
    inbox.done(message.name);
    ++handed_out_;
  }
  return std::nullopt;
}

bool wakes_poller(const std::vector<PendingMessage>& pending) {
  return std::any_of(pending.begin(), pending.end(), [](const PendingMessage& m) { return !m.deferred; });
}

}  // namespace pelk
