// Errors carry the exit status that the command line reports for them.
#pragma once

#include <stdexcept>
#include <string>

namespace pelk {

// 3: `pelk poll --timeout` passed with nothing handed out. 128 + n: ended by signal n.
enum class Exit : int { Ok = 0, Failure = 1, Usage = 2, TimedOut = 3 };

class Error : public std::runtime_error {
 public:
  Error(Exit exit, const std::string& message) : std::runtime_error(message), exit_(exit) {}
  Exit exit() const { return exit_; }

 private:
  Exit exit_;
};

// A bad argument, variable or payload value: refused before anything is written.
inline Error usage_error(const std::string& message) { return Error(Exit::Usage, message); }
inline Error failure(const std::string& message) { return Error(Exit::Failure, message); }

// "what: strerror(errno)" for a failed system call.
std::string errno_text(const std::string& what, int error_number);

}  // namespace pelk
