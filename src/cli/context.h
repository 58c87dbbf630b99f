// What a command runs over: the environment pelk was started with, the store below the state
// root that environment names, and the three standard streams. main makes one from the process;
// a test makes one from values and files of its own.
#pragma once

#include <unistd.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/environment.h"
#include "store/perch.h"

namespace pelk::cli {

struct Streams {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

class Context {
 public:
  explicit Context(Environment environment, Streams streams = {})
      : environment_(std::move(environment)), streams_(streams) {}

  const Environment& environment() const { return environment_; }
  // The store below the state root; located on first use, so that what needs none (help, a
  // usage error) works without HOME. Throws pelk::Error.
  const Store& store();

  int input() const { return streams_.in; }
  int output() const { return streams_.out; }
  // All of standard input, byte for byte.
  std::string read_input() const;

  // Bytes on standard output: what scripts and the agent host read.
  void out(std::string_view bytes) const;
  // Standard error is a person's: what goes there quotes records, file names and errors, so it
  // is written with text::visible, no terminal control left raw.
  // One line on standard error: the markers that callers look for ("READY:<id>", ...).
  void marker(std::string_view text) const;
  // A line on standard error meant for a person.
  void note(std::string_view text) const;
  // Text on standard error.
  void err(std::string_view bytes) const;
  // Reports what a command threw on standard error, one line (none for an Error without a
  // message: it was told already); the exit status it stands for.
  int failed(const std::exception& e) const;

  // From now on markers and notes go to `sink` instead of standard error, which stays for
  // failures: a watch under the agent host, which takes anything on standard error for trouble.
  void divert_notes(std::function<void(std::string_view)> sink) { diverted_ = std::move(sink); }

 private:
  Environment environment_;
  Streams streams_;
  std::optional<Store> store_;
  std::function<void(std::string_view)> diverted_;
};

}  // namespace pelk::cli
