// One session of the real host in its interactive terminal, as people run it: the host started in
// tmux (a server of its own per terminal, on a socket in the case's scratch directory), typed into
// with send-keys and read with capture-pane. The host arms the plugin's monitors only here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace host_testing {

namespace fs = std::filesystem;

class Terminal {
 public:
  // Starts `command` (the program first) in a new tmux session of 200x50 in `dir`, with exactly
  // `environment` (and TERM). Throws std::runtime_error when tmux cannot start it.
  Terminal(const fs::path& socket, const std::vector<std::string>& command, const fs::path& dir,
           const std::map<std::string, std::string>& environment);
  // A terminal still open is closed as a person closes theirs: its tmux server ends, the host gets
  // SIGHUP and ends its session.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The host's pid: the pane's process, which the command became.
  pid_t host() const { return host_; }

  // What is on the screen now, one line a row.
  std::string screen() const;
  // Types `text` as it is, then Enter.
  void type(const std::string& text) const;
  // Waits until the screen shows `text`; false after `seconds`.
  bool wait_for(const std::string& text, int seconds) const;
  // Whether the host has ended.
  bool ended() const;
  // Waits until the host has ended; false after `seconds`.
  bool wait_for_end(int seconds) const;

 private:
  std::vector<std::string> tmux(const std::vector<std::string>& args) const;
  std::string run_tmux(const std::vector<std::string>& args) const;

  fs::path socket_;
  pid_t host_ = 0;
};

}  // namespace host_testing
