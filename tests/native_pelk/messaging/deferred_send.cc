// A deferred send leaves an idle poller asleep; the next normal send wakes it, and it hands out
// both messages and ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fixtures.h"
#include "lines.h"

namespace native_pelk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStartPause{500};
constexpr std::chrono::milliseconds kQuietPeriod{1500};
constexpr std::chrono::seconds kWakeDeadline{2};
constexpr std::chrono::milliseconds kPollInterval{100};

// Copies the child's output into `capture` line by line, without line ends, until the output
// ends, a read fails or a line is not UTF-8.
void copy_lines(process::Fd output, std::shared_ptr<CaptureBuffer> capture) {
  try {
    LineReader reader(std::move(output), 8192);
    for (;;) {
      std::optional<std::string> line = reader.read_line();
      if (!line || !is_valid_utf8(*line)) return;
      capture->append_line(without_line_end(*line));
    }
  } catch (...) {
    // The thread has no result; what it captured so far is all there is.
  }
}

// The reader thread is awaited only after the child has ended well; on every other way out the
// case lets it run out by itself.
struct ReaderThread {
  std::thread thread;
  ~ReaderThread() {
    if (thread.joinable()) thread.detach();
  }
};

std::optional<process::ExitStatus> check(process::Child& child) {
  try {
    return child.try_wait();
  } catch (const std::exception& e) {
    harness::fail(std::string("try_wait failed: ") + e.what());
  }
}

}  // namespace

HARNESS_TEST(deferred_send_does_not_wake_idle_poll) {
  TestHome home = setup_home();
  RunningChild poll(cli_command(home.path()).arg("poll").arg("parent").arg("--setup").arg("--once"),
                    "failed to spawn poll parent");
  process::Child& child = poll.child();
  std::optional<process::Fd> output = child.take_stdout();
  assert_true(output.has_value(), "poll stdout missing");
  auto capture = std::make_shared<CaptureBuffer>();
  ReaderThread reader{std::thread(copy_lines, std::move(*output), capture)};
  std::this_thread::sleep_for(kStartPause);

  process::Output deferred = run(
      cli_command(home.path()).arg("send").arg("parent").arg("notifier").arg("--deferred").input("DEFERRED_NOTICE\n"),
      "pelk send --deferred failed");
  assert_exit_code(exit_code(deferred), 0, "pelk send --deferred should exit 0; stderr: " + stderr_text(deferred));
  std::this_thread::sleep_for(kQuietPeriod);
  if (std::optional<process::ExitStatus> status = check(child)) {
    harness::fail("poll child exited early after deferred send (status: " + status->describe() +
                  "); stdout captured: " + capture->snapshot());
  }
  assert_not_contains(capture->snapshot(), "DEFERRED_NOTICE",
                      "deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: ");

  process::Output normal = run(
      cli_command(home.path()).arg("send").arg("parent").arg("notifier").input("REAL_MESSAGE\n"), "pelk send failed");
  assert_exit_code(exit_code(normal), 0, "pelk send (normal) should exit 0; stderr: " + stderr_text(normal));
  const Clock::time_point deadline = Clock::now() + kWakeDeadline;
  bool ended_successfully = false;
  while (Clock::now() < deadline) {
    if (std::optional<process::ExitStatus> status = check(child)) {
      if (!status->success()) harness::fail("poll should exit successfully; got: " + status->describe());
      ended_successfully = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!ended_successfully) {
    try {
      child.kill();
    } catch (...) {
    }
    try {
      child.wait();
    } catch (...) {
    }
    harness::fail("normal send did not wake poll within 2 s; captured stdout: " + capture->snapshot());
  }

  reader.thread.join();
  std::string snapshot = capture->snapshot();
  assert_contains(snapshot, "REAL_MESSAGE", "poll must deliver REAL_MESSAGE on normal send; got: ");
  assert_contains(snapshot, "DEFERRED_NOTICE", "on wake, poll should drain all messages incl. deferred; got: ");
}

}  // namespace native_pelk
