/*
 * Turns chosen signals into data read from a descriptor: the constructor blocks them and opens a
 * signalfd, and take() then fetches one at a time.
 */
#include "posix/signal_fd.h"

#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace posix {

SignalFd::SignalFd(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  // Blocking comes first, since an unblocked signal would still take its normal action. Threads
  // started later inherit this mask.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot block signals");
  fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot receive signals (signalfd)");
}

int SignalFd::take() const {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = ::read(fd_.get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
}

// SIGTERM's abbreviation is "TERM", hence the added prefix; an unknown 99 becomes "signal 99".
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace posix
