// The receiving side of a perch: hands pending messages out on a descriptor and waits for
// more through inotify. Deferred messages never wake it; as soon as one normal message is
// pending, every pending message is handed out, deferred ones included, in arrival order.
//
// Each message is claimed (inbox/ -> claimed/), written out whole, and only then done
// (claimed/ -> read/): a poller killed at any moment loses nothing, and the next poller (or
// `doctor --fix`) puts what it had claimed back into the inbox.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox.h"
#include "perch.h"
#include "poller_lock.h"
#include "utf8.h"

namespace pelk {

enum class PollFormat {
  Text,   // "__REPLY_TO__:<from>", a line feed, the body, a line feed unless the body ends in one
  Jsonl,  // one JSON object a line: id, from, time, deferred, body (or body_base64)
};

struct PollOptions {
  bool once = false;  // end after the first hand-out
  PollFormat format = PollFormat::Text;
  // End when this long passes without a hand-out (from the start, and again from each hand-out).
  std::optional<std::chrono::milliseconds> timeout;
  int out_fd = STDOUT_FILENO;
  int interrupt_fd = -1;  // ends the poll when readable (a signalfd); never read here
  // Only a safety net: inotify wakes the poller; this rescan catches what it could not see.
  std::chrono::milliseconds rescan{std::chrono::seconds(30)};
  std::function<void(std::string_view)> note = [](std::string_view) {};
  // Called once the watches are in place: from then on nothing that arrives can be missed.
  std::function<void()> on_watching = [] {};
  // Called once, right before the poller first goes to sleep; never when it ends without
  // having waited (--once with a message pending at the start).
  std::function<void()> before_first_wait = [] {};
};

enum class PollEnd {
  HandedOut,    // --once, after a hand-out
  Stopped,      // the perch's ready marker went away
  Removed,      // the perch (or its inbox) was deleted or moved away
  Interrupted,  // interrupt_fd became readable
  TakenOver,    // another poller asked to take over (pelk poll --takeover)
  TimedOut,     // options.timeout passed without a hand-out
};

struct PollOutcome {
  PollEnd end;
  std::size_t handed_out = 0;
  std::optional<std::int64_t> taken_over_by;  // the asking poller's pid, for TakenOver
  std::size_t returned_claims = 0;  // messages of a dead poller put back into the inbox at the start
};

// What one message looks like on the output: "__REPLY_TO__:<from>", a line feed, the body,
// and a line feed unless the body ends in one.
std::string poll_output(const Message& message);

// The same message as one line of JSON (line feed included): {"id","from","time","deferred",
// "body"} with the body as text when it is valid UTF-8, else "body_base64" instead of "body".
std::string poll_output_jsonl(std::string_view id, const Message& message, bool deferred);

using text::is_valid_utf8;
std::string base64(std::string_view bytes);

// Whether these pending messages wake a poller: at least one of them is not deferred.
bool wakes_poller(const std::vector<PendingMessage>& pending);

// Runs until one of PollEnd happens; the caller holds the perch's poller lock. A message whose
// output fails is put back into the inbox before pelk::Error is thrown, so no message is lost.
PollOutcome poll_messages(const Perch& perch, const PollerLock& lock, const PollOptions& options);

}  // namespace pelk
