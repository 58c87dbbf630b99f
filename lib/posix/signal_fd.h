// Signals received on a descriptor: the signals given are blocked for the whole process and
// arrive on a signalfd that a loop waits on beside its other descriptors, so a signal can only
// end such a loop where it looks, never between two steps that belong together.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <string>

#include "posix/unique_fd.h"

namespace posix {

class SignalFd {
 public:
  // Blocks `signals` and opens the descriptor. Throws std::system_error.
  explicit SignalFd(std::initializer_list<int> signals);
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;

  int fd() const { return fd_.get(); }
  // The signal that arrived (the descriptor must be readable), or SIGTERM when it cannot be read.
  int take() const;

 private:
  UniqueFd fd_;
};

// "SIGTERM", or "signal 64" for one without a name.
std::string signal_name(int sig);

}  // namespace posix
