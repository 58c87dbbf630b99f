#include "support/scratch_home.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelk::testing {

fs::path state_root(const fs::path& home) { return home / ".qev"; }

process::Command& at_home(process::Command& command, const fs::path& home) {
  command.env("HOME", home.string()).env("QEV_HOME", state_root(home).string());
  for (const char* variable : kSessionVariables) command.env_remove(variable);
  return command;
}

process::Command pelk_at(const fs::path& home, const std::string& program) {
  process::Command command(program);
  at_home(command, home);
  return command;
}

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
  started.errors = *started.child.take_stderr();
  // Kills and reaps the listener, then says what went wrong, with what it wrote so far.
  auto give_up = [&](const std::string& what) {
    started.child.kill();
    const std::string status = started.child.wait().describe();
    throw std::runtime_error("pelk " + shown + " " + what + " (" + status + "); its standard error: \"" +
                             started.errors_read + "\"");
  };
  const std::string ready = "READY:" + id + "\n";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (started.errors_read.find(ready) == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{started.errors.get(), POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno != EINTR) give_up(std::string("failed: poll: ") + std::strerror(errno));
    if (polled == 0) give_up("did not say READY:" + id + " within " + std::to_string(limit.count()) + " ms");
    if (polled < 0) continue;
    char buf[4096];
    const ssize_t n = ::read(started.errors.get(), buf, sizeof buf);
    if (n < 0 && errno != EINTR) give_up(std::string("failed: reading its standard error: ") + std::strerror(errno));
    if (n == 0) give_up("ended before it said READY:" + id);
    if (n > 0) started.errors_read.append(buf, static_cast<std::size_t>(n));
  }
  return started;
}

StartedPoller start_poller(const ScratchHome& home, const std::string& id, const std::vector<std::string>& more,
                           std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"poll", id, "--setup"};
  args.insert(args.end(), more.begin(), more.end());
  return start_listener(home.pelk(args), id, limit);
}

}  // namespace pelk::testing
