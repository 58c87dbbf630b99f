/*
 * Runs the agent host as a child process and talks to it over pipes, one JSON object a line in
 * each direction. Output takes one path: next_event cuts lines out of a shared buffer,
 * read_events_until offers them to a predicate, and await_turn supplies the predicate that spots a
 * finished turn. Events are consumed as they are read, so a wait sees just what earlier waits left
 * over.
 */
#include "host/host.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testkit/eventually.h"

namespace host_testing {

using namespace std::chrono_literals;

Host::Host(process::Command command) {
  child_ = command.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"})
               .stdin_mode(process::Stdio::Piped)
               .stdout_mode(process::Stdio::Piped)
               .stderr_mode(process::Stdio::Null)
               .spawn();
  in_ = child_->take_stdin();
  out_ = child_->take_stdout();
}

Host::~Host() {
  // A child that has already ended gets no signal, since its pid may no longer be its own.
  if (child_->try_wait()) return;
  ::kill(child_->id(), SIGTERM);
  if (testkit::eventually([this] { return child_->try_wait().has_value(); }, 5s, 100ms)) return;
  child_->kill();
  child_->wait();
}

// The ASSERT and FAIL macros return from this function alone; the calling test goes on unless it
// checks for the failure itself.
void Host::say(const std::string& text, const std::string& closing) {
  json message = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  // dump() escapes newlines within the text, so the message stays one line.
  std::string line = message.dump() + "\n";
  ASSERT_EQ(::write(in_->get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  if (!await_turn(closing, 180)) {
    FAIL() << "no result \"" << closing << "\" from the host after \"" << text << "\"; its events:\n" << events_;
  }
}

bool Host::await_turn(const std::string& closing, int seconds) {
  // Kept across events, because the closing text comes in an assistant event before the turn's
  // result event.
  bool said = false;
  return read_events_until(
      [&](const json* event) {
        if (event == nullptr) return false;
        if ((*event)["type"] == "assistant") {
          for (const json& block : (*event)["message"]["content"]) {
            if (block["type"] == "text" && block["text"] == closing) said = true;
          }
        }
        return (*event)["type"] == "result" && (closing.empty() || said || (*event)["result"] == closing);
      },
      seconds);
}

bool Host::read_events_until(const std::function<bool(const json*)>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Capped by the deadline: with 50 ms left, the wait is 50 ms and not 200.
    const auto tick = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    std::optional<json> event = next_event(tick);
    if (done(event ? &*event : nullptr)) return true;
  }
  return false;
}

void Host::keep_reading(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) next_event(until);
}

void Host::kill_hard() {
  child_->kill();
  child_->wait();
}

bool Host::end() {
  ::kill(child_->id(), SIGTERM);
  in_.reset();
  std::optional<process::ExitStatus> status;
  // The lambda stores the status it polls, so the exit code is still at hand below.
  if (testkit::eventually([&] { return (status = child_->try_wait()).has_value(); }, 30s, 100ms)) {
    // The host leaves with 128 + SIGTERM, or with 0 when no task of its was left to stop; a
    // signal's own death would mean no shutdown ran.
    const bool by_itself = !status->signal() && (status->code() == 128 + SIGTERM || status->code() == 0);
    EXPECT_TRUE(by_itself) << status->describe();
    return by_itself;
  }
  ADD_FAILURE() << "the host did not end within 30 s of SIGTERM";
  child_->kill();
  child_->wait();
  return false;
}

std::optional<json> Host::next_event(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Lines already buffered go first, even after end of file or a passed deadline; one read may
    // bring several.
    if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      events_ += line.substr(0, 400) + "\n";
      json event = json::parse(line, nullptr, false);
      // A line that is not JSON is skipped, but stays in events_ for failure messages.
      if (!event.is_discarded()) return event;
      continue;
    }
    // Without this sleep, callers that loop until a deadline would spin.
    if (closed_) {
      // Nothing more will come: the rest of the time passes as it would waiting for it.
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    const process::ReadEnd end = process::read_until(out_->get(), buffer_, "\n", deadline);
    if (end == process::ReadEnd::EndOfFile) closed_ = true;
    if (end == process::ReadEnd::TimedOut) return std::nullopt;
  }
}

}  // namespace host_testing
