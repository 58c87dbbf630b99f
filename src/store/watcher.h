// The telling side of a perch, for an agent that hears only what a command prints (the agent
// host's Monitor tool makes each line an event in the agent's conversation): one short line when
// messages wait, naming how many, from whom and the command that reads them; then nothing until
// they have been read, but for a reminder while they still wait, further and further apart. The
// host limits how many events it passes on and how long each may be: a line per batch of
// messages never reaches those limits, however many messages come. A watcher hands nothing out,
// so whatever becomes of its lines, every message stays pending until it is read.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/listener.h"
#include "store/perch.h"

namespace pelk {

struct WatchOptions {
  int out_fd = STDOUT_FILENO;
  EndSignals ends;
  // What the notice tells the agent to run, e.g. "pelk read lead".
  std::string read_command;
  // The first reminder comes this long after the notice; each later one twice as long after the
  // one before, at most `longest_reminder`.
  std::chrono::milliseconds first_reminder{std::chrono::minutes(1)};
  std::chrono::milliseconds longest_reminder{std::chrono::minutes(10)};
  // Only a safety net: inotify wakes the watcher; this rescan catches what it could not see.
  std::chrono::milliseconds rescan{std::chrono::seconds(30)};
  // Lines go `burst` at once, then one every `pace` (see LinePace): a reader quick enough to
  // empty the inbox between two messages would otherwise make a line of each.
  std::size_t burst = 8;
  std::chrono::milliseconds pace{2500};
};

// Spaces lines so that the agent host passes every one. It passes a Monitor's first 10 events,
// then one every 2 s, and drops the others; a dropped line would leave its messages untold until
// a reminder. `burst` lines may go at once, then one every `interval`; below the host's figures,
// as its events come a little after the lines (it gathers lines for 200 ms).
class LinePace {
 public:
  using Clock = std::chrono::steady_clock;
  LinePace(std::size_t burst, std::chrono::milliseconds interval, Clock::time_point start)
      : interval_(interval),
        tolerance_(interval * (static_cast<long>(std::max<std::size_t>(burst, 1)) - 1)),
        due_(start) {}

  // When the next line may go: `now`, or later.
  Clock::time_point next(Clock::time_point now) const { return std::max(now, due_ - tolerance_); }
  // A line went at `now`.
  void went(Clock::time_point now) { due_ = std::max(due_, now) + interval_; }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds tolerance_;
  Clock::time_point due_;  // when the line after the last would go, were lines evenly spaced
};

struct WatchOutcome {
  PollEnd end;
  std::size_t notices = 0;    // lines that told of waiting messages
  std::size_t reminders = 0;  // of those, the ones that told again
};

// The line that tells of `count` waiting messages from `senders` (in order of arrival, each
// once), ending in a line feed; `waited` is how long they have waited since they were first told
// of, for a reminder. At most kMaxNoticeLength bytes: senders that do not fit are counted.
std::string waiting_notice(std::size_t count, const std::vector<std::string>& senders, std::string_view perch_id,
                           std::string_view read_command, std::optional<std::chrono::seconds> waited);
inline constexpr std::size_t kMaxNoticeLength = 400;

class Watcher {
 public:
  // See Listener: the watcher's lock is taken, the perch set up when asked, the watches put in place.
  Watcher(const Store& store, const Perch& perch, const ListenerStart& start);

  const Perch& perch() const { return listener_.perch(); }
  std::optional<PollEnd> ended_early() const { return listener_.ended_early(); }
  std::optional<std::int64_t> taken_over_by() const { return listener_.taken_over_by(); }

  // Runs until one of PollEnd happens (never HandedOut or TimedOut). Throws pelk::Error when a
  // line cannot be written.
  WatchOutcome run(const WatchOptions& options);

 private:
  PollEnd loop(const WatchOptions& options, WatchOutcome& outcome);

  Listener listener_;
};

}  // namespace pelk
