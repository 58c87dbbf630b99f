// The receiving side of a perch: hands pending messages out on a descriptor and waits for
// more through inotify. Deferred messages never wake it; as soon as one normal message is
// pending, every pending message is handed out, deferred ones included, in arrival order.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox.h"
#include "perch.h"

namespace pelk {

struct PollOptions {
  bool once = false;  // end after the first hand-out
  int out_fd = STDOUT_FILENO;
  int interrupt_fd = -1;  // ends the poll when readable (a signalfd); never read here
  // Only a safety net: inotify wakes the poller; this rescan catches what it could not see.
  std::chrono::milliseconds rescan{std::chrono::seconds(30)};
  std::function<void(std::string_view)> note = [](std::string_view) {};
  // Called once the watches are in place: from then on nothing that arrives can be missed.
  std::function<void()> on_watching = [] {};
};

enum class PollEnd {
  HandedOut,    // --once, after a hand-out
  Stopped,      // the perch's ready marker went away
  Removed,      // the perch (or its inbox) was deleted or moved away
  Interrupted,  // interrupt_fd became readable
};

struct PollOutcome {
  PollEnd end;
  std::size_t handed_out = 0;
};

// What one message looks like on the output: "__REPLY_TO__:<from>", a line feed, the body,
// and a line feed unless the body ends in one.
std::string poll_output(const Message& message);

// Whether these pending messages wake a poller: at least one of them is not deferred.
bool wakes_poller(const std::vector<PendingMessage>& pending);

// Runs until one of PollEnd happens. A message whose output fails is put back into the inbox
// before pelk::Error is thrown, so no message is lost.
PollOutcome poll_messages(const Perch& perch, const PollOptions& options);

}  // namespace pelk
