/*
 * Carries out one rule and ends the process. A Performer visits the rule's actions in order, and
 * between them it keeps the standard input read so far, the output held from `real` and the status
 * `real` gave, so later actions can alter or override what earlier ones left. File actions and the
 * conditions of a rule both find their paths through resolve, whose ScenarioError passes out of
 * holds to its caller but is turned into exit code 125 inside perform.
 */
#include "fake_pelk/perform.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "process/process.h"
#include "testkit/read_file.h"

namespace fake_pelk {

namespace fs = std::filesystem;

namespace {

constexpr int kBroken = 125;

// Writes with ::write and leaves by ::_exit, so no stdio buffer is involved and no destructor
// runs. Held output is not flushed.
[[noreturn]] void die(const std::string& message) {
  std::string line = "fake_pelk: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kBroken);
}

// Whole buffer, retrying short writes; a reader that went away ends the writing quietly.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored by perform, a closed pipe shows up here as EPIPE instead of a signal.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int fd_of(Stream s) { return s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

[[noreturn]] void end_by_signal(int sig) {
  // No core file: a deliberate crash is the point, not something to debug.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  // A blocked signal is inherited across exec. Were it still blocked here, raise would only leave
  // it pending and the process would go on to _exit.
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(kBroken);  // only for a signal whose default is to be ignored
}

// The overloads of operator() are the cases of std::visit in run: an action type without one does
// not compile.
class Performer {
 public:
  explicit Performer(const Context& context) : context_(context) {}

  [[noreturn]] void run(const Rule& rule) {
    // Hang, Exit, Kill and Exec do not return, so actions after them are not reached. `real; exit
    // 4` therefore ends with 4 whatever `real` gave.
    for (const Action& a : rule.actions) std::visit(*this, a);
    flush();
    if (held_status_) {
      if (auto sig = held_status_->signal()) end_by_signal(*sig);
      ::_exit(held_status_->code());
    }
    ::_exit(0);
  }

  // Goes straight to the descriptor, past the held output: after `real` with no `flush`, these
  // bytes come out before those of `real`.
  void operator()(const action::Write& a) { write_all(fd_of(a.stream), a.bytes); }
  void operator()(const action::ReadStdin&) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die(std::string("cannot read stdin: ") + std::strerror(errno));
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // Set even when the input was empty, so that Real can tell "read, nothing there" from "not
    // read".
    stdin_ = std::move(bytes);
  }
  void operator()(const action::Sleep& a) { std::this_thread::sleep_for(std::chrono::milliseconds(a.milliseconds)); }
  void operator()(const action::Await& a) {
    fs::path p = resolve(a.path, context_);
    // An error counts as not there yet, so the wait goes on. There is no time limit.
    std::error_code ec;
    while (!fs::exists(p, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void operator()(const action::Hang&) {
    flush();
    for (;;) ::pause();
  }
  void operator()(const action::Exit& a) {
    flush();
    ::_exit(a.code);
  }
  void operator()(const action::Kill& a) {
    flush();
    end_by_signal(a.signal);
  }
  void operator()(const action::Real& a) {
    process::Command command(context_.pelk_location);
    command.args(a.args.value_or(context_.args));
    try {
      process::Output output;
      // Input already consumed by read-stdin is fed again from memory, because the descriptor is
      // at its end. Otherwise the real pelk inherits the descriptor and reads it itself.
      if (stdin_) {
        output = command.input(*stdin_).output();
      } else {
        output = command.stdin_mode(process::Stdio::Inherit)
                     .stdout_mode(process::Stdio::Piped)
                     .stderr_mode(process::Stdio::Piped)
                     .spawn()
                     .wait_with_output();
      }
      // Appended, so a second `real` adds its output to the first, while the status is that of the
      // last one.
      held(Stream::Out) += output.stdout_bytes;
      held(Stream::Err) += output.stderr_bytes;
      held_status_ = output.status;
    } catch (const std::exception& e) {
      die("cannot run the real pelk " + context_.pelk_location + ": " + e.what());
    }
  }
  // A successful execv replaces this process, held output included, hence the flush first. An
  // ignored SIGPIPE would survive execv, so the default is restored for the real pelk.
  void operator()(const action::Exec& a) {
    flush();
    const std::vector<std::string>& args = a.args ? *a.args : context_.args;
    std::vector<char*> argv{const_cast<char*>(context_.pelk_location.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(context_.pelk_location.c_str(), argv.data());
    die("cannot execute the real pelk " + context_.pelk_location + ": " + std::strerror(errno));
  }
  void operator()(const action::Replace& a) {
    std::string& text = held(a.stream);
    // An empty text is found at every position without moving `at` forward, so the loop below
    // would not end.
    if (a.from.empty()) return;
    std::string out;
    std::size_t at = 0;
    // Searches the old text and goes on after each hit, so inserted text is not searched again:
    // "a" to "aa" makes "aabaa" of "aba".
    for (std::size_t hit; (hit = text.find(a.from, at)) != std::string::npos; at = hit + a.from.size()) {
      out.append(text, at, hit - at);
      out += a.to;
    }
    out.append(text, at);
    text = std::move(out);
  }
  void operator()(const action::Move& a) {
    // Without this the text would be doubled and then cleared, and so lost.
    if (a.from == a.to) return;
    held(a.to) += held(a.from);
    held(a.from).clear();
  }
  void operator()(const action::Flush&) { flush(); }
  // An existing file is emptied, since write_file truncates.
  void operator()(const action::Touch& a) { write_file(a.path, ""); }
  void operator()(const action::MakeDir& a) {
    fs::path p = resolve(a.path, context_);
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) die("cannot create directory " + p.string() + ": " + ec.message());
  }
  void operator()(const action::WriteFile& a) { write_file(a.path, a.bytes); }
  void operator()(const action::Remove& a) {
    fs::path p = resolve(a.path, context_);
    std::error_code ec;
    // A path that does not exist is no error for remove_all, and a directory goes with its
    // contents.
    fs::remove_all(p, ec);
    if (ec) die("cannot remove " + p.string() + ": " + ec.message());
  }

 private:
  std::string& held(Stream s) { return s == Stream::Out ? held_out_ : held_err_; }

  void flush() {
    write_all(STDOUT_FILENO, held_out_);
    write_all(STDERR_FILENO, held_err_);
    held_out_.clear();
    held_err_.clear();
  }

  void write_file(const StatePath& path, std::string_view bytes) {
    fs::path p = resolve(path, context_);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) die("cannot create directory " + p.parent_path().string() + ": " + ec.message());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so that a failure to write out the buffered bytes is caught as well as
    // a failed open.
    if (!out) die("cannot write " + p.string());
  }

  // Borrowed: the Context must outlive the Performer.
  const Context& context_;
  std::optional<std::string> stdin_;
  std::string held_out_, held_err_;
  std::optional<process::ExitStatus> held_status_;
};

}  // namespace

fs::path resolve(const StatePath& path, const Context& context) {
  const fs::path& base = path.in_home ? context.home : context.state_root;
  if (base.empty()) {
    throw ScenarioError(std::string(path.in_home ? "HOME" : "QEV_HOME") + " is not set, so '" +
                        (path.in_home ? "~/" : "") + path.relative + "' leads nowhere");
  }
  return base / path.relative;
}

// When the path cannot be examined, exists returns false, so Exists fails and Missing holds.
bool holds(const Condition& condition, const Context& context) {
  fs::path p = resolve(condition.path, context);
  std::error_code ec;
  switch (condition.kind) {
    case Condition::Kind::Exists:
      return fs::exists(p, ec);
    case Condition::Kind::Missing:
      return !fs::exists(p, ec);
    case Condition::Kind::Has:
    case Condition::Kind::Lacks: {
      // A file that is not there, or cannot be read, holds no text.
      bool has = false;
      try {
        has = testkit::read_file(p).find(condition.text) != std::string::npos;
      } catch (const std::system_error&) {
      }
      // Has wants true and Lacks wants false: with no text found, `has` is false, the comparison
      // with Kind::Has is false for Lacks, and Lacks holds.
      return has == (condition.kind == Condition::Kind::Has);
    }
  }
  return false;
}

void perform(const Rule& rule, const Context& context) {
  // A reader that closed its pipe must not kill the stand-in before it reaches its own end.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Performer(context).run(rule);
  } catch (const std::exception& e) {
    die(e.what());
  }
}

}  // namespace fake_pelk
