// The user's console: `pelk live directive` sends a [USER-DIRECTIVE] from the Psyche's own
// perch and waits; the runner answers it, after the Psyche's turn for it, with the [REPLY] that
// turn held (or a note that it held none) in live/console/<message id>.json.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "live/psyche.h"

namespace pelk::live {

inline constexpr std::string_view kDirectiveMarker = "[USER-DIRECTIVE]";

struct ConsoleAnswer {
  std::optional<std::string> reply;  // the [REPLY] block's text
  std::string note;                  // why there is none
};

// Written by the runner for the message `message_id`. Throws pelk::Error.
void post_answer(const StateRoot& root, const LiveFiles& files, std::string_view message_id,
                 const ConsoleAnswer& answer);

enum class AnswerWait { Answered, TimedOut, PsycheEnded, Interrupted };

struct AwaitedAnswer {
  AnswerWait end = AnswerWait::TimedOut;
  ConsoleAnswer answer;
};

// Waits for the answer to `message_id`, which is then taken away; until `timeout` (none: for as
// long as the Psyche of `self_id` runs), or until `interrupt_fd` becomes readable. Throws
// pelk::Error.
AwaitedAnswer await_answer(const Store& store, std::string_view self_id, std::string_view message_id,
                           std::optional<std::chrono::milliseconds> timeout, int interrupt_fd);

}  // namespace pelk::live
