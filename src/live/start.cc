/*
 * Launches the runner in a session of its own and, as a separate step, follows a descriptor line
 * by line until the marker shows up. The child's standard error is its only piped stream, so its
 * start messages have to come that way. A failed spawn is turned into the program's own error
 * type.
 */
#include "live/start.h"

#include "store/error.h"

namespace pelk::live {

process::Child start_detached(const std::string& program, const std::vector<std::string>& args) {
  process::Command run(program);
  run.args(args);
  // Nothing of the caller's is kept open: the Bash tool that ran the start must see its end.
  run.new_session().close_other_fds();
  run.stdin_mode(process::Stdio::Null).stdout_mode(process::Stdio::Null).stderr_mode(process::Stdio::Piped);
  try {
    return run.spawn();
  } catch (const process::SpawnError& e) {
    throw failure(std::string("cannot start the Psyche's runner: ") + e.what());
  }
}

StartEnd await_marker(int fd, std::string_view marker, process::Deadline deadline,
                      const std::function<void(std::string_view)>& line) {
  std::string pending;
  for (process::ReadEnd end = process::ReadEnd::Done;;) {
    end = process::read_until(fd, pending, "\n", deadline);
    // Lines already read are used up before `end` is looked at, so a marker that arrives together
    // with the end of the output still counts as Marked. `text` points into `pending`, so the view
    // is good only during the call.
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      const std::string_view text = std::string_view(pending).substr(0, eol);
      line(text);
      if (text == marker) return StartEnd::Marked;
    }
    // An unfinished line is not handed over on a timeout, unlike at the end of the output.
    if (end == process::ReadEnd::TimedOut) return StartEnd::TimedOut;
    if (end == process::ReadEnd::EndOfFile) {
      if (!pending.empty()) line(pending);
      return StartEnd::Ended;
    }
  }
}

}  // namespace pelk::live
