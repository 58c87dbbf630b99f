/*
 * Passes a console answer from the runner to a waiting command through one JSON file per message.
 * post_answer writes the file whole, and await_answer watches the directory, takes the file and
 * removes it. Between looks it also checks the time limit, the interrupt descriptor and whether
 * the Psyche still runs.
 */
#include "live/console.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "store/error.h"
#include "store/files.h"
#include "store/watch.h"

namespace pelk::live {

namespace {

fs::path answer_file(const LiveFiles& files, std::string_view message_id) {
  return files.console() / (std::string(message_id) + ".json");
}

// Gives nothing while the file does not exist. Missing keys or ones of the wrong type leave their
// field at its default, so a null reply reads as no reply.
std::optional<ConsoleAnswer> take_answer(const StateRoot& root, const fs::path& file) {
  std::optional<std::string> text = read_file(file);
  if (!text) return std::nullopt;
  // Removed before it is parsed, so an answer that is not JSON is reported once and does not stay
  // behind.
  root.remove_file(file);
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) throw failure("the Psyche's answer " + file.string() + " is not JSON");
  ConsoleAnswer answer;
  if (j.contains("reply") && j["reply"].is_string()) answer.reply = j["reply"].get<std::string>();
  if (j.contains("note") && j["note"].is_string()) answer.note = j["note"].get<std::string>();
  return answer;
}

}  // namespace

void post_answer(const StateRoot& root, const LiveFiles& files, std::string_view message_id,
                 const ConsoleAnswer& answer) {
  nlohmann::json j = {{"reply", answer.reply ? nlohmann::json(*answer.reply) : nlohmann::json(nullptr)},
                      {"note", answer.note}};
  root.make_dirs(files.console());
  // Bytes that are not valid UTF-8 are replaced in the output; by default dump() would throw on
  // them and the waiting command would get no answer.
  root.write_file_atomic(answer_file(files, message_id),
                         j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n");
}

AwaitedAnswer await_answer(const Store& store, std::string_view self_id, std::string_view message_id,
                           std::optional<std::chrono::milliseconds> timeout, int interrupt_fd) {
  using Clock = std::chrono::steady_clock;
  const StateRoot& root = store.root();
  std::optional<Perch> psyche = store.find(psyche_id(self_id));
  if (!psyche) return {AnswerWait::PsycheEnded, {}};
  const LiveFiles files = live_files(psyche->paths);
  const fs::path file = answer_file(files, message_id);
  root.make_dirs(files.console());
  Watch watch;
  // The watch is in place before the first look: an answer posted earlier is found by that look,
  // and a later one wakes the poll.
  watch.add(files.console(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (std::optional<ConsoleAnswer> answer = take_answer(root, file)) return {AnswerWait::Answered, *answer};
    if (!running_psyche(store, self_id)) {
      // It may have answered and ended in the same moment.
      if (std::optional<ConsoleAnswer> answer = take_answer(root, file)) return {AnswerWait::Answered, *answer};
      return {AnswerWait::PsycheEnded, {}};
    }
    // The runner is asked again every half second: it may end without a word.
    std::chrono::milliseconds sleep(500);
    if (timeout) {
      const auto left = *timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left.count() <= 0) return {AnswerWait::TimedOut, {}};
      // With a timeout of 1200 ms and no events, the sleeps are about 500, 500 and 200 ms.
      sleep = std::min(sleep, left);
    }
    // poll skips a negative descriptor, so an interrupt_fd of -1 means that nothing can interrupt.
    pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(sleep.count()));
    if (n < 0 && errno != EINTR) throw failure(errno_text("cannot wait for the Psyche's answer", errno));
    // The interrupt goes first; an answer that arrived in the same moment stays in its file.
    if (n > 0 && fds[1].revents != 0) return {AnswerWait::Interrupted, {}};
    if (n > 0 && fds[0].revents != 0) watch.drain();
  }
}

}  // namespace pelk::live
