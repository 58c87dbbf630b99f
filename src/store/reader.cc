#include "store/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/error.h"
#include "store/files.h"
#include "store/frame.h"
#include "store/inbox.h"
#include "store/listener_lock.h"
#include "text/utf8.h"

namespace pelk {

namespace {

// Room kept for the frame line of a message and the closing line of the output (with every
// field of the frame at its longest, about 630 and 140 bytes).
constexpr std::size_t kFrameRoom = 800;

struct Cursor {
  std::string message;
  std::size_t offset = 0;
};

fs::path cursor_path(const Perch& perch) { return perch.paths.dir / "read.cursor"; }

// Where the next part of a message begins; a cursor that cannot be read starts it over.
std::optional<Cursor> read_cursor(const Perch& perch) {
  std::optional<std::string> text;
  try {
    text = perch.paths.root.read_file(cursor_path(perch));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json["message"].is_string() || !json["offset"].is_number_unsigned()) return std::nullopt;
  return Cursor{json["message"].get<std::string>(), json["offset"].get<std::size_t>()};
}

ReaderLock take_lock(const Perch& perch, const ReadOptions& options) {
  const auto until = std::chrono::steady_clock::now() + options.patience;
  for (;;) {
    if (std::optional<ReaderLock> lock = ReaderLock::try_take(perch.paths)) return std::move(*lock);
    // Another read lets go in moments; a poller does not, and hands the messages out itself.
    if (std::chrono::steady_clock::now() >= until) {
      ListenerPresence poller = poller_presence(perch.paths);
      if (!poller.listening) {
        // A read that cannot write its output holds the perch as long as that lasts.
        throw failure("another read of perch '" + perch.id + "' is under way and has not ended; try again later");
      }
      throw failure("perch '" + perch.id + "' has a poller (" +
                    (poller.pid ? "pid " + std::to_string(*poller.pid) : std::string("pid unknown")) +
                    ") that hands its messages out; read them from that poller's output, or stop it first");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Throws, before anything is shown, when what is shown could not be marked read afterwards: a
// message is shown once, unless the reader is killed.
void check_markable(const Perch& perch, const ReaderLock& lock) {
  if (::faccessat(lock.perch_fd(), "inbox", W_OK, AT_EACCESS) != 0) {
    throw failure(errno_text("cannot mark messages read at '" + perch.id + "'", errno) + "; nothing was shown");
  }
}

}  // namespace

ReadOutcome read_messages(const Perch& perch, const ReadOptions& options) {
  const bool text_format = options.format == PollFormat::Text;
  const std::size_t limit = std::max(
      kMinReadLimit, options.limit.value_or(text_format ? kReadLimit : std::numeric_limits<std::size_t>::max()));
  const ReaderLock lock = take_lock(perch, options);
  if (std::size_t returned = lock.return_stranded_claims(); returned > 0) {
    options.note("pelk: " + std::to_string(returned) + (returned == 1 ? " message" : " messages") +
                 " claimed by a reader that ended before writing " + (returned == 1 ? "it" : "them") +
                 " out whole went back into the inbox");
  }
  // Read where they wait: the lock keeps every other reader and poller out until they are marked.
  const Inbox inbox(perch.paths);
  PendingList pending = inbox.list_pending();
  const std::size_t total = pending.size();
  if (total > 0) check_markable(perch, lock);
  const std::optional<Cursor> cursor = total > 0 ? read_cursor(perch) : std::nullopt;

  std::string out;
  std::vector<std::string> whole;   // shown whole (or their last part): marked read after the write
  std::optional<Cursor> next_part;  // a message that goes on
  std::size_t skipped = 0;
  for (std::size_t i = 0; std::optional<PendingMessage> message = pending.next(); ++i) {
    std::optional<Message> read;
    try {
      read = inbox.read_pending(message->name);
    } catch (const Error& e) {
      options.note(std::string("pelk: skipped an unreadable message: ") + e.what());
      inbox.mark_read(message->name);
      ++skipped;
      continue;
    }
    if (!read) continue;  // gone meanwhile
    Message& m = *read;
    const std::string_view id = message_id(message->name);
    if (!text_format) {
      std::string line = poll_output_jsonl(id, m, message->deferred);
      if (!out.empty() && out.size() + line.size() > limit) break;
      out += line;
      whole.push_back(message->name);
      continue;
    }
    // Parts are places in the text as shown, whose every line is marked (frame.h).
    Framed framed = frame_message(id, m, message->deferred);
    framed.frame.number = i + 1;
    framed.frame.total = total;
    const std::string_view body = framed.body.text;
    const std::size_t begin =
        cursor && cursor->message == message->name ? text::utf8_cut(body, std::min(cursor->offset, body.size())) : 0;
    if (out.size() + marked_size(body.substr(begin)) + kFrameRoom <= limit) {
      framed.frame.length = body.size() - begin;
      if (begin > 0) framed.frame.part = Frame::Part{begin, body.size(), body.size()};
      out += frame_line(framed.frame);
      append_marked(out, body.substr(begin));
      whole.push_back(message->name);
      continue;
    }
    if (whole.empty() && out.empty()) {  // alone above the limit: a part of it
      const std::size_t end = marked_end(body, begin, limit - kFrameRoom);
      framed.frame.length = end - begin;
      framed.frame.part = Frame::Part{begin, end, body.size()};
      out += frame_line(framed.frame);
      append_marked(out, body.substr(begin, end - begin));
      next_part = Cursor{message->name, end};
    }
    break;
  }

  ReadOutcome outcome;
  outcome.read = whole.size();
  outcome.left = total - whole.size() - skipped;
  outcome.part_shown = next_part.has_value();
  if (text_format) {
    if (total == 0 || (whole.empty() && !next_part && skipped == total)) {
      out += "--- no messages wait at " + perch.id + " ---\n";
    } else if (next_part) {
      out += "--- the message goes on from byte " + std::to_string(next_part->offset) +
             "; read on with: " + options.read_command + " ---\n";
    } else if (outcome.left > 0) {
      out += "--- " + std::to_string(outcome.left) +
             (outcome.left == 1 ? " more message waits" : " more messages wait") + " at " + perch.id +
             "; read on with: " + options.read_command + " ---\n";
    } else {
      out += "--- end: no more messages wait at " + perch.id + " ---\n";
    }
  }
  try {
    write_all(options.out_fd, out, "standard output");
  } catch (const Error& e) {
    throw failure(std::string(e.what()) + "; every message stays pending");
  }
  // Written whole: only now are they read. Newest first, so that a watcher, which tells of the
  // oldest, never sees those still pending while newer ones are gone and takes the rest for news.
  for (auto name = whole.rbegin(); name != whole.rend(); ++name) inbox.mark_read(*name);
  if (!whole.empty() || skipped > 0) inbox.prune_read();
  if (next_part) {
    nlohmann::json json = {{"message", next_part->message}, {"offset", next_part->offset}};
    perch.paths.root.write_file_atomic(cursor_path(perch), json.dump());
  } else if (cursor) {
    perch.paths.root.remove_file(cursor_path(perch));
  }
  return outcome;
}

}  // namespace pelk
