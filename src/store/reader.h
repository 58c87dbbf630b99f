// Reading a perch's pending messages on request (`pelk read`), for an agent that runs a command
// and reads its output: every pending message, oldest first, deferred ones too, framed so that a
// model and a script can tell one from the next, and only once the output is written marked read.
// The output stays below a size (so that the agent host shows it whole): it stops at a message
// boundary and says how many still wait, and a single message above the size is shown in parts,
// marked read only after its last part. Where the next part begins is kept in the perch
// (`read.cursor`) while the message stays pending.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/perch.h"
#include "store/poll_format.h"

namespace pelk {

// About 20 KB: the agent host shows a command's output whole up to 30,000 bytes.
inline constexpr std::size_t kReadLimit = 20000;
// Room kept below a limit for the lines around a message.
inline constexpr std::size_t kMinReadLimit = 1024;

struct ReadOptions {
  // Text: framed as frame.h shows. Jsonl: one line a message, as poll writes it, whole.
  PollFormat format = PollFormat::Text;
  // The most bytes to write; unset: kReadLimit for text, no limit for JSON lines.
  std::optional<std::size_t> limit = std::nullopt;
  int out_fd = STDOUT_FILENO;
  // The command that reads on, named at the end of an output that did not hold everything.
  std::string read_command;
  // How long to wait for another reader (or a poller) to let go of the perch.
  std::chrono::milliseconds patience{std::chrono::seconds(5)};
  std::function<void(std::string_view)> note = [](std::string_view) {};
};

struct ReadOutcome {
  std::size_t read = 0;     // messages shown whole, or their last part, and so marked read
  std::size_t left = 0;     // messages still pending afterwards
  bool part_shown = false;  // a part of a message that goes on was shown
};

// Reads `perch` as described above. Throws pelk::Error; whatever was not written whole stays
// pending.
ReadOutcome read_messages(const Perch& perch, const ReadOptions& options);

}  // namespace pelk
