/*
 * Builds pelk commands that run against a home directory of their own, and starts listeners,
 * handing them back once they report ready. The environment is set in one place, at_home, which
 * pelk_at, ScratchHome::pelk, run and start_poller all go through; start_listener takes a command
 * that is already prepared.
 */
#include "support/scratch_home.h"

#include <stdexcept>

namespace pelk::testing {

fs::path state_root(const fs::path& home) { return home / ".qev"; }

process::Command& without_session(process::Command& command) {
  for (const char* variable : kSessionVariables) command.env_remove(variable);
  return command;
}

// The session variables are removed last, so a test that wants one of them must set it after this
// call.
process::Command& at_home(process::Command& command, const fs::path& home) {
  command.env("HOME", home.string()).env("QEV_HOME", state_root(home).string());
  return without_session(command);
}

process::Command pelk_at(const fs::path& home, const std::string& program) {
  process::Command command(program);
  at_home(command, home);
  return command;
}

// home_ is built from dir_, so dir_ has to be declared before it in the class.
ScratchHome::ScratchHome(std::string_view prefix, std::string pelk)
    : dir_(prefix), home_(dir_.path() / "home"), pelk_(std::move(pelk)) {
  fs::create_directory(home_);
}

process::Command ScratchHome::pelk(const std::vector<std::string>& args) const {
  process::Command command = pelk_at(home_, pelk_);
  command.args(args);
  return command;
}

process::Output ScratchHome::run(const std::vector<std::string>& args, std::string input) const {
  return pelk(args).input(std::move(input)).output();
}

StartedPoller start_listener(process::Command command, const std::string& id, std::chrono::milliseconds limit) {
  std::string shown;
  for (const std::string& word : command.arguments()) shown += (shown.empty() ? "" : " ") + word;
  StartedPoller started{command.stdin_mode(process::Stdio::Null)
                            .stdout_mode(process::Stdio::Piped)
                            .stderr_mode(process::Stdio::Piped)
                            .spawn(),
                        {},
                        ""};
  // Taken out of the child so that the caller can go on reading it after the return; there is a
  // pipe to take because stderr was set to Piped above.
  started.errors = *started.child.take_stderr();
  // Kills and reaps the listener, then says what went wrong, with what it wrote so far.
  auto give_up = [&](const std::string& what) {
    // Killed before the wait, which would otherwise not return while the listener runs on.
    started.child.kill();
    const std::string status = started.child.wait().describe();
    throw std::runtime_error("pelk " + shown + " " + what + " (" + status + "); its standard error: \"" +
                             started.errors_read + "\"");
  };
  // The line feed is part of what is awaited, so "READY:bobby" does not pass for the id bob.
  const std::string ready = "READY:" + id + "\n";
  process::ReadEnd end = process::ReadEnd::Done;
  try {
    end =
        process::read_until(started.errors.get(), started.errors_read, ready, std::chrono::steady_clock::now() + limit);
  } catch (const process::SpawnError& e) {
    give_up(std::string("failed: reading its standard error: ") + e.what());
  }
  // give_up always throws, so the return below is reached only when neither the time limit nor the
  // end of the stream came first.
  if (end == process::ReadEnd::TimedOut)
    give_up("did not say READY:" + id + " within " + std::to_string(limit.count()) + " ms");
  if (end == process::ReadEnd::EndOfFile) give_up("ended before it said READY:" + id);
  return started;
}

StartedPoller start_poller(const ScratchHome& home, const std::string& id, const std::vector<std::string>& more,
                           std::chrono::milliseconds limit) {
  // The extra arguments follow --setup, and the id given to poll is the one awaited in the READY
  // line.
  std::vector<std::string> args = {"poll", id, "--setup"};
  args.insert(args.end(), more.begin(), more.end());
  return start_listener(home.pelk(args), id, limit);
}

}  // namespace pelk::testing
