// One session of the real agent host, driven through its stream-json mode.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "process/process.h"

namespace host_testing {

using nlohmann::json;

// One session of the real host in its stream-json mode: user messages go in one at a time,
// and the host's events come out one JSON object a line.
class Host {
 public:
  // Starts `command` (the host's program, its environment and its options) in stream-json mode.
  explicit Host(process::Command command);
  // A host that a failed case leaves running gets SIGTERM first: SIGKILL would leave its Monitor
  // and background commands running, re-parented to init.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Sends a user message and waits until the host reports the result of the turn in which the
  // agent said `closing` (the closing text of the agent's script; empty: any result).
  void say(const std::string& text, const std::string& closing = "");

  // Waits for the end of a turn in which the agent said `closing`, also one that no user message
  // began (an event woke the agent). False after `seconds`.
  bool await_turn(const std::string& closing, int seconds = 60);

  // Reads the host's events until `done` holds, asked with each event and with nullptr at least
  // every 200 ms. False after `seconds`. The host's output must be read all along: a full pipe
  // would stop the session.
  bool read_events_until(const std::function<bool(const json*)>& done, int seconds);

  // What the host printed so far, one event a line (cut), for a failure's message.
  const std::string& events() const { return events_; }

  // Lets `time` pass, reading the host's events all along.
  void keep_reading(std::chrono::milliseconds time);

  // Ends the host as a crash or the OOM killer would: no shutdown of its own, nothing of what
  // it started is told.
  void kill_hard();

  // Ends the session as a closed terminal does: SIGTERM, and the host's own shutdown, which
  // stops its background commands and raises SessionEnd. True when the host ended by itself.
  bool end();

 private:
  // The next event, or nullopt when none came by `deadline`.
  std::optional<json> next_event(std::chrono::steady_clock::time_point deadline);

  std::optional<process::Child> child_;
  std::optional<process::Fd> in_, out_;
  std::string buffer_;
  std::string events_;
  bool closed_ = false;
};

}  // namespace host_testing
