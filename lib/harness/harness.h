// A small libtest-style test runner: a registry of named test cases, run in parallel threads,
// each result printed as it ends, a closing line with the counts, and an exit status.
// It knows nothing of what the tests test.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace harness {

// A closure, so that a table of rows can register one case per row in a plain loop.
using TestFn = std::function<void()>;

struct TestCase {
  std::string name;
  TestFn fn;
};

// A failed check. Throwing it (or any std::exception) from a test case fails that case
// with what() as its message; everything the case holds is released by unwinding.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

// Registration at start-up, one object per case; run() sorts the cases by name (byte order).
class Registration {
 public:
  Registration(std::string name, TestFn fn);
};

// All registered cases, in byte order of their names. Duplicate names abort the program.
std::vector<TestCase> registered_tests();

// What a program built on the runner adds to its command line.
struct Settings {
  // An environment variable that does what --keep-home does when it is "1" ("" or "0": not).
  std::string keep_home_variable;
};

// Runs the command line's selection of `tests` and returns the process exit status:
// 0 when every case that ran passed, 1 when any failed or timed out, 2 for a usage error.
int run(int argc, const char* const* argv, std::vector<TestCase> tests, const Settings& settings = {});

// The same, writing the report to `out` and usage errors to `err` instead of stdout and stderr.
// Both need to outlive the call only: the runner writes nothing to them after run() returns,
// even while a timed-out case is still unwinding. All overloads throw std::invalid_argument
// for two cases of one name or a case without a function.
int run(int argc, const char* const* argv, std::vector<TestCase> tests, std::ostream& out, std::ostream& err,
        const Settings& settings = {});

// Cancellation hooks of the case running on this thread: called from the runner's watchdog
// when the case exceeds --timeout, so that whatever it waits for returns. The guard removes
// the hook; a guard made outside a running case (or on another thread than the case's) does
// nothing. A guard made after its case was cancelled calls on_cancel at once. Hooks run under
// a lock that the destructor takes too, so no hook runs after its guard is gone.
class CancelHook {
 public:
  explicit CancelHook(std::function<void()> on_cancel);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  void* context_ = nullptr;
  std::size_t id_ = 0;
};

// Scratch space of the case running on this thread (a throw-away directory, say) that its
// owner removes when it goes out of scope, by calling release() instead of removing it itself.
// release() removes it at once, unless --keep-home is on and the case is failing while the
// scratch is in use (an exception is unwinding through the owner, or the case has timed out):
// then the runner decides as the case ends, keeping the scratch and naming it in the case's
// report if the case failed, removing it if the case passed after all (the exception was caught
// within the case). Outside a running case release() removes at once.
class KeepOnFailure {
 public:
  KeepOnFailure(std::string path, std::function<void()> remove);
  KeepOnFailure(KeepOnFailure&& other) noexcept;
  KeepOnFailure& operator=(KeepOnFailure&&) = delete;
  KeepOnFailure(const KeepOnFailure&) = delete;
  KeepOnFailure& operator=(const KeepOnFailure&) = delete;
  ~KeepOnFailure() = default;

  // Once per scratch; a moved-from guard does nothing.
  void release();

 private:
  void* context_ = nullptr;
  int unwinding_at_start_ = 0;
  std::string path_;
  std::function<void()> remove_;
};

}  // namespace harness

#define HARNESS_CONCAT_INNER(a, b) a##b
#define HARNESS_CONCAT(a, b) HARNESS_CONCAT_INNER(a, b)

// Defines and registers a test case: HARNESS_TEST(native_setup) { ... }
// (Called through a lambda: a name like `sleep` may also name a library function.)
#define HARNESS_TEST(name)                                                                                 \
  static void name();                                                                                      \
  static const ::harness::Registration HARNESS_CONCAT(harness_registration_, name){#name, [] { name(); }}; \
  static void name()
