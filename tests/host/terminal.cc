#include "host/terminal.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "process/process.h"
#include "testkit/eventually.h"

namespace host_testing {

using namespace std::chrono_literals;

Terminal::Terminal(const fs::path& socket, const std::vector<std::string>& command, const fs::path& dir,
                   const std::map<std::string, std::string>& environment)
    : socket_(socket) {
  // env -i: the pane gets what the case gives it, not what the tmux server was started with.
  std::vector<std::string> args = {"new-session", "-d", "-x",         "200", "-y",
                                   "50",          "-c", dir.string(), "-P",  "-F",
                                   "#{pane_pid}", "--", "env",        "-i",  "TERM=xterm-256color"};
  for (const auto& [name, value] : environment) args.push_back(name + "=" + value);
  args.insert(args.end(), command.begin(), command.end());
  const std::string pid = run_tmux(args);
  try {
    host_ = static_cast<pid_t>(std::stol(pid));
  } catch (const std::exception&) {
    throw std::runtime_error("tmux named no pane pid: " + pid);
  }
}

Terminal::~Terminal() {
  process::Command("tmux")
      .args({"-S", socket_.string(), "kill-server"})
      .stdout_mode(process::Stdio::Null)
      .stderr_mode(process::Stdio::Null)
      .output();
  // The host's own shutdown (SessionEnd and the rest) is its business; a host that outlives its
  // terminal by half a minute is ended outright.
  if (!testkit::eventually([this] { return ended(); }, 30s, 100ms)) ::kill(host_, SIGKILL);
}

std::vector<std::string> Terminal::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-S", socket_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::string Terminal::run_tmux(const std::vector<std::string>& args) const {
  const process::Output out = process::Command("tmux").args(tmux(args)).stdin_mode(process::Stdio::Null).output();
  if (!out.status.success()) {
    throw std::runtime_error("tmux " + args.front() + " failed (" + out.status.describe() + "): " + out.stderr_bytes);
  }
  return out.stdout_bytes;
}

std::string Terminal::screen() const {
  const process::Output out =
      process::Command("tmux").args(tmux({"capture-pane", "-p", "-t", "0"})).stdin_mode(process::Stdio::Null).output();
  return out.stdout_bytes;
}

void Terminal::type(const std::string& text) const {
  run_tmux({"send-keys", "-t", "0", "-l", text});
  // Enter on its own: keys that come with the text are taken for a paste, whose line feed is kept.
  run_tmux({"send-keys", "-t", "0", "Enter"});
}

bool Terminal::wait_for(const std::string& text, int seconds) const {
  return testkit::eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                             200ms);
}

bool Terminal::ended() const {
  if (::kill(host_, 0) != 0) return errno == ESRCH;
  // A zombie that nobody has reaped yet has ended too.
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(host_) + "/stat"), stat);
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool Terminal::wait_for_end(int seconds) const {
  return testkit::eventually([this] { return ended(); }, std::chrono::seconds(seconds), 100ms);
}

}  // namespace host_testing
