#include "store/watcher.h"

#include <algorithm>
#include <set>

#include "store/error.h"
#include "store/files.h"
#include "store/inbox.h"
#include "store/poller.h"

namespace pelk {

namespace {

using Clock = std::chrono::steady_clock;

std::string duration_text(std::chrono::seconds waited) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(waited).count();
  if (minutes >= 1) return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  return std::to_string(waited.count()) + (waited.count() == 1 ? " second" : " seconds");
}

// The senders of `pending`, each once, in order of arrival.
std::vector<std::string> senders_of(const Inbox& inbox, const std::vector<PendingMessage>& pending) {
  std::vector<std::string> senders;
  for (const PendingMessage& message : pending) {
    std::optional<MessageHeader> header = inbox.header_of(message.name);
    if (header && std::find(senders.begin(), senders.end(), header->from) == senders.end()) {
      senders.push_back(header->from);
    }
  }
  return senders;
}

}  // namespace

std::string waiting_notice(std::size_t count, const std::vector<std::string>& senders, std::string_view perch_id,
                           std::string_view read_command, std::optional<std::chrono::seconds> waited) {
  std::string head = "pelk: " + std::to_string(count) + (count == 1 ? " message" : " messages") +
                     (waited ? " still" : "") + (count == 1 ? " waits" : " wait") + " at " + std::string(perch_id);
  if (waited) head += " (told " + duration_text(*waited) + " ago)";
  const std::string tail =
      ". Read " + std::string(count == 1 ? "it" : "them") + " with: " + std::string(read_command) + "\n";
  // As many senders as fit, the rest counted: the host cuts an event's line at 500 characters.
  const std::size_t counted = std::string(", from 9999 senders").size();
  const std::size_t room = kMaxNoticeLength - std::min(kMaxNoticeLength, head.size() + tail.size() + counted);
  std::string from;
  std::size_t named = 0;
  for (const std::string& sender : senders) {
    std::string next = (named == 0 ? ", from " : ", ") + sender;
    if (from.size() + next.size() > room) break;
    from += next;
    ++named;
  }
  if (const std::size_t others = senders.size() - named; others > 0) {
    from += named == 0 ? ", from " + std::to_string(others) + " senders" : " and " + std::to_string(others) + " more";
  }
  return head + from + tail;
}

Watcher::Watcher(const Store& store, const Perch& perch, const ListenerStart& start)
    // A poller that is done with a message moves it out of claimed/ only: the watcher must see
    // that to tell of what came while the poller held it.
    : listener_(store, perch, start, ListenerKind::Watcher, IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE,
                IN_MOVED_FROM | IN_DELETE) {}

WatchOutcome Watcher::run(const WatchOptions& options) {
  WatchOutcome outcome{PollEnd::Interrupted};
  std::optional<PollEnd> end = listener_.ended_early();
  try {
    if (!end) end = loop(options, outcome);
  } catch (...) {
    listener_.finish(std::nullopt);
    throw;
  }
  listener_.finish(end);
  outcome.end = *end;
  return outcome;
}

PollEnd Watcher::loop(const WatchOptions& options, WatchOutcome& outcome) {
  if (listener_.takeover_asked()) return PollEnd::TakenOver;
  listener_.sweep();
  Inbox& inbox = listener_.inbox();
  const std::string& id = listener_.perch().id;
  std::set<std::string> told;  // the messages the last notice told of
  Clock::time_point told_at;
  std::chrono::milliseconds interval = options.first_reminder;
  Clock::time_point next_reminder;
  LinePace pace(options.burst, options.pace, Clock::now());
  auto tell = [&](const std::vector<PendingMessage>& pending, std::optional<std::chrono::seconds> waited) {
    write_all(options.out_fd,
              waiting_notice(pending.size(), senders_of(inbox, pending), id, options.read_command, waited),
              "standard output");
    pace.went(Clock::now());
    ++outcome.notices;
  };
  for (;;) {
    std::vector<PendingMessage> pending = inbox.pending();
    // A message that a poller has claimed is still being handed out (it may go back); one that is
    // neither pending nor claimed has been read.
    auto still_told = [&told](const std::string& name) { return told.count(name) > 0; };
    if (!told.empty() &&
        std::none_of(pending.begin(), pending.end(), [&](const PendingMessage& m) { return still_told(m.name); })) {
      const std::vector<std::string> claimed = inbox.claimed();
      if (std::none_of(claimed.begin(), claimed.end(), still_told)) {
        told.clear();  // whatever comes next is news
        // The reader may have read the rest too since `pending` was listed: only what waits now is news.
        pending = inbox.pending();
      }
    }
    const Clock::time_point now = Clock::now();
    const bool news = told.empty() && wakes_poller(pending);
    const bool remind = !told.empty() && now >= next_reminder;
    // A line that may not go yet waits for its turn; what arrives meanwhile goes in it.
    std::optional<Clock::time_point> held;
    if ((news || (remind && !pending.empty())) && pace.next(now) > now) {
      held = pace.next(now);
    } else if (news) {
      tell(pending, std::nullopt);
      for (const PendingMessage& m : pending) told.insert(m.name);
      told_at = now;
      interval = options.first_reminder;
      next_reminder = now + interval;
    } else if (remind) {
      if (!pending.empty()) {
        tell(pending, std::chrono::duration_cast<std::chrono::seconds>(now - told_at));
        ++outcome.reminders;
      }
      interval = std::min(interval * 2, options.longest_reminder);
      next_reminder = now + interval;
    }
    std::chrono::milliseconds sleep = options.rescan;
    if (held) {
      sleep = std::min(sleep, std::chrono::ceil<std::chrono::milliseconds>(*held - Clock::now()));
    } else if (!told.empty()) {
      sleep = std::min(sleep, std::chrono::ceil<std::chrono::milliseconds>(next_reminder - Clock::now()));
    }
    if (std::optional<PollEnd> end = listener_.wait(std::max(sleep, std::chrono::milliseconds(0)), options.ends)) {
      return *end;
    }
  }
}

}  // namespace pelk
