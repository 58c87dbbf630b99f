/*
 * Runs a list of test cases on worker threads and reports them on the console and, if asked, as
 * JUnit XML. run() parses the options, selects the cases and puts what the threads share into a
 * RunState. staff() starts workers that take cases by index in work(), while supervise() waits on
 * the thread of run() and times out the slow ones. A timeout goes through cancel() to the hooks
 * that CancelHook registered, which are meant to make a blocked case return. RunState::mu guards
 * the progress of the run and is released while a case or its hooks run.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// How long a timed-out case gets, after its hooks ran, to unwind before run() gives up on it.
// A killed child's wait returns in milliseconds; a case still stuck after this never will.
constexpr auto kUnwindGrace = std::chrono::seconds(3);
// How often the watchdog looks at the running cases; also the latency of a timeout.
constexpr auto kWatchdogTick = std::chrono::milliseconds(20);

// The per-case state that CancelHook reaches through a thread_local pointer.
struct CaseContext {
  // Held by cancel() for as long as the hooks run, so adding or removing a hook from the case's
  // thread waits until they are done.
  std::mutex mu;
  std::map<std::size_t, std::function<void()>> hooks;
  std::size_t next_id = 1;
  bool cancelled = false;
};

// Null on threads that are not running a case; a CancelHook made there does nothing.
thread_local CaseContext* current_case = nullptr;

// A local static is built on first use, so Registration objects in different source files can add
// to it during static initialisation, whatever their order.
std::vector<TestCase>& registry() {
  static std::vector<TestCase> tests;
  return tests;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string format_seconds(double seconds, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, seconds);
  return buffer;
}

// ---- command line ----------------------------------------------------------------------

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  // hardware_concurrency() may return 0 when the number is not known, and zero workers would run
  // nothing.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  unsigned timeout_seconds = 120;
  std::optional<std::string> junit;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Accepts digits only: from_chars takes neither leading blanks nor a sign for an unsigned value,
// and requiring ptr to reach the end rejects "12s". The range error is tested first, because a
// number with too many digits would otherwise be reported as not a whole number.
unsigned parse_unsigned(std::string_view option, std::string_view text, unsigned minimum) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    throw UsageError("value '" + std::string(text) + "' of " + std::string(option) +
                     " is out of range");
  }
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw UsageError("value '" + std::string(text) + "' of " + std::string(option) +
                     " is not a whole number");
  }
  if (value < minimum) {
    throw UsageError(std::string(option) + " must be at least " + std::to_string(minimum) +
                     ", not " + std::string(text));
  }
  return value;
}

Options parse_options(int argc, const char* const* argv) {
  Options options;
  // Set by "--"; from then on an argument such as "--list" is taken as a filter.
  bool only_filters = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (only_filters || arg == "-" || !arg.starts_with("-")) {
      options.filters.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (!arg.starts_with("--")) throw UsageError("unknown option '" + std::string(arg) + "'");

    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--junit=a=b" gives the value "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--exact" || name == "--list") {
      if (value) throw UsageError("option " + std::string(name) + " takes no value");
      (name == "--exact" ? options.exact : options.list) = true;
      continue;
    }
    if (name != "--skip" && name != "--test-threads" && name != "--timeout" && name != "--junit") {
      throw UsageError("unknown option '" + std::string(name) + "'");
    }
    if (!value) {
      if (i + 1 >= argc) throw UsageError("option " + std::string(name) + " needs a value");
      // The next argument is taken as it stands, even if it starts with a dash: "--skip --list"
      // skips names that contain "--list".
      value = argv[++i];
    }
    if (name == "--skip") {
      // An empty pattern would skip every case and turn the run into a silent pass.
      if (value->empty()) throw UsageError("option --skip needs a non-empty pattern");
      options.skips.emplace_back(*value);
    } else if (name == "--test-threads") {
      options.threads = parse_unsigned(name, *value, 1);
    } else if (name == "--timeout") {
      options.timeout_seconds = parse_unsigned(name, *value, 0);
    } else {
      if (value->empty()) throw UsageError("option --junit needs a non-empty path");
      options.junit = std::string(*value);
    }
  }
  return options;
}

void print_usage(std::ostream& out, const std::string& program) {
  out << "Usage: " << program << " [OPTIONS] [FILTERS...]\n"
      << "\n"
      << "Runs the test cases whose names contain any of FILTERS (all cases when none is given).\n"
      << "\n"
      << "Options:\n"
      << "      --exact             FILTERS and --skip patterns must equal the whole name\n"
      << "      --skip PATTERN      leave out the cases that PATTERN matches (repeatable)\n"
      << "      --test-threads N    run N cases at a time (default: the number of CPUs)\n"
      << "      --timeout SECONDS   fail a case that runs longer (default: 120; 0: no limit)\n"
      << "      --list              print the selected cases, one 'NAME: test' a line, and exit\n"
      << "      --junit PATH        also write a JUnit XML report to PATH\n"
      << "  -h, --help              print this help and exit\n"
      << "Options take their value as '--option VALUE' or '--option=VALUE'; '--' ends them.\n"
      << "Exit status: 0 when every case that ran passed, 1 when any failed, 2 for a usage "
         "error.\n";
}

bool matches(const std::string& name, const std::string& pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string::npos;
}

// A case needs a matching filter, or no filters at all, and must match no skip pattern. Without
// --exact, filter "net" and skip "net_slow" let net_fast run but not net_slow_a.
bool selected(const TestCase& test, const Options& options) {
  auto match = [&](const std::string& pattern) {
    return matches(test.name, pattern, options.exact);
  };
  bool wanted =
      options.filters.empty() || std::any_of(options.filters.begin(), options.filters.end(), match);
  return wanted && std::none_of(options.skips.begin(), options.skips.end(), match);
}

// "/a/b" gives "b"; a null path, an empty one or one that ends in '/' gives "harness".
std::string basename_of(const char* path) {
  std::string_view p = path == nullptr ? std::string_view() : std::string_view(path);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? std::string("harness") : std::string(p);
}

// ---- running ---------------------------------------------------------------------------

enum class Status { Pending, Running, Done, TimedOut };
// The values index kWords in RunState::report(), so both must keep the same order.
enum class Outcome { Passed, Failed, TimedOut };

struct Result {
  Outcome outcome = Outcome::Passed;
  double seconds = 0;
  std::string message;
};

struct Worker {
  std::thread thread;
  bool busy = false;
  // Set under RunState::mu as the worker finishes; run() joins such threads and detaches the
  // others.
  bool exited = false;
  // Set when the case this worker runs timed out: it is no longer counted as a worker.
  std::optional<Clock::time_point> cancelled_at;
};

// Shared by run() and its workers through shared_ptr: a worker stuck in a timed-out case may
// outlive run(), and must still find its state there when it unwinds.
struct RunState {
  std::vector<TestCase> cases;
  // Behind pointers because a mutex cannot be moved, and because workers keep the address while
  // the case runs.
  std::vector<std::unique_ptr<CaseContext>> contexts;
  unsigned threads = 1;

  // Guards everything below, including writes to *out, so that lines never interleave.
  std::mutex mu;
  std::condition_variable changed;
  std::ostream* out = nullptr;  // null once run() has returned
  // Cases below this index have been taken, those from it on are pending.
  std::size_t next = 0;
  // supervise() ends its main loop once this reaches the number of cases, so each case must be
  // reported exactly once.
  std::size_t reported = 0;
  std::vector<Status> status;
  std::vector<Clock::time_point> started;
  std::vector<Worker*> runner;
  std::vector<Result> results;
  std::deque<Worker> workers;  // a deque keeps the addresses that workers hold

  // Called with mu held.
  void report(std::size_t i, Result result) {
    static constexpr const char* kWords[] = {"ok", "FAILED", "TIMED OUT"};
    results[i] = std::move(result);
    if (out != nullptr) {
      *out << "test " << cases[i].name << " ... " << kWords[static_cast<int>(results[i].outcome)]
           << " (" << format_seconds(results[i].seconds, 3) << "s)\n"
           << std::flush;
    }
    ++reported;
    changed.notify_all();
  }
};

// Turns whatever the case throws into a message; nullopt means that it passed. An exception that
// escaped here would leave the thread's function and so end the whole process.
std::optional<std::string> call(TestFn fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.empty()) message = "exception with an empty message";
    return message;
  } catch (...) {
    return std::string("unknown exception");
  }
}

void work(std::shared_ptr<RunState> run, Worker* self) {
  std::unique_lock lock(run->mu);
  while (run->next < run->cases.size()) {
    // Taken under the lock, so no two workers get the same case.
    const std::size_t i = run->next++;
    const auto start = Clock::now();
    run->status[i] = Status::Running;
    run->started[i] = start;
    run->runner[i] = self;
    self->busy = true;
    CaseContext* context = run->contexts[i].get();
    const TestFn fn = run->cases[i].fn;
    lock.unlock();

    current_case = context;
    std::optional<std::string> failure = call(fn);
    current_case = nullptr;
    // Read before locking, so that waiting for the lock does not count as the case's time.
    const auto end = Clock::now();

    lock.lock();
    self->busy = false;
    // The watchdog has reported this case and started a worker in our place.
    if (run->status[i] == Status::TimedOut) break;
    run->status[i] = Status::Done;
    Result result;
    result.seconds = seconds_between(start, end);
    if (failure) {
      result.outcome = Outcome::Failed;
      result.message = std::move(*failure);
    }
    run->report(i, std::move(result));
  }
  // The last change to the shared state, made with the lock held; supervise() wakes to see whether
  // it can stop waiting.
  self->exited = true;
  run->changed.notify_all();
}

// A worker whose case timed out gives up its place at once, though its thread may still be stuck,
// so there can be more threads than --test-threads for a while.
bool counts_as_worker(const Worker& w) { return !w.exited && !w.cancelled_at; }

// Called with run->mu held. Keeps `threads` workers for the cases not yet taken; if not a
// single worker can be had, the cases left fail rather than wait forever.
void staff(const std::shared_ptr<RunState>& run) {
  // Idle workers have started but not taken a case yet, so one pending case is set aside for each.
  // For 2 cases and 4 threads the loop stops after 2 workers, with pending 2 and idle 2; for 7
  // cases it stops at 4 active.
  std::size_t active = 0;
  std::size_t idle = 0;
  for (const Worker& w : run->workers) {
    if (counts_as_worker(w)) {
      ++active;
      if (!w.busy) ++idle;
    }
  }
  const std::size_t pending = run->cases.size() - run->next;
  while (active < run->threads && pending > idle) {
    Worker& w = run->workers.emplace_back();
    try {
      // The thread holds its own shared_ptr to the state, and with it the Worker that it points
      // to.
      w.thread = std::thread(work, run, &w);
    } catch (const std::system_error& e) {
      run->workers.pop_back();
      if (active > 0) return;
      const std::string message = std::string("not run: cannot start a worker thread: ") + e.what();
      while (run->next < run->cases.size()) {
        const std::size_t i = run->next++;
        run->status[i] = Status::Done;
        run->report(i, Result{Outcome::Failed, 0.0, message});
      }
      return;
    }
    ++active;
    ++idle;
  }
}

// Runs the case's hooks; returns what they threw, if anything.
std::string cancel(CaseContext& context) {
  // The flag and the hooks share one lock, so a CancelHook made meanwhile waits and then finds the
  // case cancelled. A hook that throws is noted and the rest still run; two errors become "a; b".
  std::lock_guard lock(context.mu);
  context.cancelled = true;
  std::string errors;
  for (auto& [id, hook] : context.hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
    } catch (...) {
      errors += errors.empty() ? "" : "; ";
      errors += "unknown exception";
    }
  }
  return errors;
}

// The watchdog: waits for every case to be reported, failing those that run too long.
void supervise(const std::shared_ptr<RunState>& run, std::unique_lock<std::mutex>& lock,
               unsigned timeout_seconds) {
  const std::size_t n = run->cases.size();
  while (run->reported < n) {
    // Releases the lock while waiting, which lets the workers take and report cases. The tick
    // bounds the sleep, so timeouts are noticed even when nothing is reported.
    run->changed.wait_for(lock, kWatchdogTick);
    if (timeout_seconds == 0) continue;

    const auto now = Clock::now();
    std::vector<std::pair<std::size_t, double>> overdue;
    for (std::size_t i = 0; i < n; ++i) {
      if (run->status[i] != Status::Running) continue;
      const double elapsed = seconds_between(run->started[i], now);
      if (elapsed < timeout_seconds) continue;
      // Marked before the lock is released: if the case ends while its hooks run, its worker sees
      // this status and does not report, leaving the one report to the loop below.
      run->status[i] = Status::TimedOut;
      run->runner[i]->cancelled_at = now;
      overdue.emplace_back(i, elapsed);
    }
    if (overdue.empty()) continue;

    // Hooks may take a moment (a kill, a close); workers must be able to report meanwhile.
    std::vector<std::string> hook_errors;
    lock.unlock();
    for (auto [i, elapsed] : overdue) hook_errors.push_back(cancel(*run->contexts[i]));
    lock.lock();
    for (std::size_t k = 0; k < overdue.size(); ++k) {
      std::string message = "test timed out after " + std::to_string(timeout_seconds) + " s";
      if (!hook_errors[k].empty()) message += "; a cancel hook failed: " + hook_errors[k];
      run->report(overdue[k].first, Result{Outcome::TimedOut, overdue[k].second, message});
    }
    // The timed-out workers no longer count. With --test-threads 1 and cases still pending, no one
    // would take them without a new worker.
    staff(run);
  }

  // Let the workers go; a timed-out case gets kUnwindGrace after its hooks ran.
  for (;;) {
    const auto now = Clock::now();
    // Workers that did not time out find no cases left and exit by themselves; ones that did are
    // waited for only until the grace is over.
    const bool waiting =
        std::any_of(run->workers.begin(), run->workers.end(), [&](const Worker& w) {
          return !w.exited && (!w.cancelled_at || now < *w.cancelled_at + kUnwindGrace);
        });
    if (!waiting) break;
    run->changed.wait_for(lock, kWatchdogTick);
  }
}

// ---- JUnit XML ---------------------------------------------------------------------------

void append_code_point(std::string& out, char32_t cp) {
  // Encodes one code point as UTF-8 and expects the caller to pass a valid one. U+FFFD takes three
  // bytes: 0xE0 | 0xF, 0x80 | 0x3F and 0x80 | 0x3D, which is EF BF BD.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence of an XML character at s[i], or 0.
std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  // The lead byte gives the length and the first bits, each following byte six more: E2 82 AC
  // starts with 2, becomes 0x82 and then 0x20AC.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so none of them
  // is a valid start.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text; without this test the loop would read past it.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // A code point written with more bytes than it needs, such as E0 80 80 for 0. Two-byte forms
  // need no test, as C2 is the smallest lead accepted.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  // Surrogates, U+FFFE and U+FFFF are not XML characters; F4 90 80 80 would give 0x110000, above
  // the last code point.
  if (overlong || surrogate || cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return length;
}

// Escapes text for XML 1.0. Characters XML cannot hold at all (most C0 controls, broken
// UTF-8) become visible stand-ins rather than making the report unreadable.
std::string xml_escape(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t length = utf8_char_length(s, i); length > 0) {
        out.append(s.substr(i, length));
        i += length;
      } else {
        append_code_point(out, U'\uFFFD');
        // Moves on by one byte only, so a good character right after a broken one is kept.
        ++i;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Attribute values lose raw tabs and newlines to normalisation; text loses raw CRs.
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          // Byte 0x1b becomes the four characters \x1b, which with the terminating null fit in the
          // buffer.
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Called after the run, when the results no longer change. Timeouts are counted among the failures
// and told apart by the failure's type, and errors stays 0.
void write_junit(std::ostream& xml, const std::string& suite, const RunState& run,
                 std::size_t failed, double total_seconds) {
  const std::string name = xml_escape(suite, true);
  const std::string head = "tests=\"" + std::to_string(run.cases.size()) + "\" failures=\"" +
                           std::to_string(failed) + "\" errors=\"0\" time=\"" +
                           format_seconds(total_seconds, 3) + "\"";
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"" << name << "\" " << head << ">\n"
      << "  <testsuite name=\"" << name << "\" " << head << ">\n";
  for (std::size_t i = 0; i < run.cases.size(); ++i) {
    const Result& r = run.results[i];
    xml << "    <testcase name=\"" << xml_escape(run.cases[i].name, true) << "\" classname=\""
        << name << "\" time=\"" << format_seconds(r.seconds, 3) << "\"";
    if (r.outcome == Outcome::Passed) {
      xml << "/>\n";
      continue;
    }
    const std::string_view first_line = std::string_view(r.message).substr(0, r.message.find('\n'));
    xml << ">\n      <failure type=\"" << (r.outcome == Outcome::TimedOut ? "timeout" : "failure")
        << "\" message=\"" << xml_escape(first_line, true) << "\">" << xml_escape(r.message, false)
        << "</failure>\n    </testcase>\n";
  }
  xml << "  </testsuite>\n</testsuites>\n";
}

}  // namespace

// ---- public interface --------------------------------------------------------------------

void fail(const std::string& message) { throw Failure(message); }

Registration::Registration(const char* name, TestFn fn) { registry().push_back({name, fn}); }

// Works on a sorted copy, which leaves the registry as it was and puts equal names next to each
// other for the check below.
std::vector<TestCase> registered_tests() {
  std::vector<TestCase> tests = registry();
  std::sort(tests.begin(), tests.end(),
            [](const TestCase& a, const TestCase& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < tests.size(); ++i) {
    if (tests[i].name == tests[i - 1].name) {
      std::fprintf(stderr, "harness: two test cases are named '%s'\n", tests[i].name.c_str());
      std::abort();
    }
  }
  return tests;
}

CancelHook::CancelHook(std::function<void()> on_cancel) {
  CaseContext* context = current_case;
  if (context == nullptr) return;
  std::lock_guard lock(context->mu);
  // cancel() goes through the hooks once, so one added now would not be called.
  if (context->cancelled) {
    // Too late to wait for the watchdog: whatever this guards must not block either.
    on_cancel();
    return;
  }
  id_ = context->next_id++;
  context->hooks.emplace(id_, std::move(on_cancel));
  context_ = context;
}

CancelHook::~CancelHook() {
  if (context_ == nullptr) return;
  auto* context = static_cast<CaseContext*>(context_);
  // Waits for a cancel() in progress. Once the destructor returns the hook will not run, so what
  // it refers to may be destroyed.
  std::lock_guard lock(context->mu);
  context->hooks.erase(id_);
}

int run(int argc, const char* const* argv, std::vector<TestCase> tests) {
  return run(argc, argv, std::move(tests), std::cout, std::cerr);
}

int run(int argc, const char* const* argv, std::vector<TestCase> tests, std::ostream& out,
        std::ostream& err) {
  const std::string program = basename_of(argc > 0 ? argv[0] : nullptr);

  std::sort(tests.begin(), tests.end(),
            [](const TestCase& a, const TestCase& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (tests[i].fn == nullptr) {
      throw std::invalid_argument("harness::run: test case '" + tests[i].name +
                                  "' has no function");
    }
    if (i > 0 && tests[i].name == tests[i - 1].name) {
      throw std::invalid_argument("harness::run: two test cases are named '" + tests[i].name + "'");
    }
  }

  Options options;
  std::ofstream junit;
  try {
    options = parse_options(argc, argv);
    // --help and --list do not run anything, so they must not truncate an existing report.
    if (!options.help && !options.list && options.junit) {
      // Opened now, so that a report that cannot be written fails before the run, not after.
      junit.open(*options.junit, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!junit) {
        throw UsageError("cannot write the JUnit report to '" + *options.junit +
                         "': " + std::strerror(errno));
      }
    }
  } catch (const UsageError& e) {
    err << program << ": " << e.what() << "\n"
        << "Try '" << program << " --help' for more information.\n"
        << std::flush;
    return 2;
  }
  if (options.help) {
    print_usage(out, program);
    out << std::flush;
    return 0;
  }

  auto state = std::make_shared<RunState>();
  std::copy_if(tests.begin(), tests.end(), std::back_inserter(state->cases),
               [&](const TestCase& t) { return selected(t, options); });
  const std::size_t n = state->cases.size();
  const std::size_t filtered_out = tests.size() - n;

  if (options.list) {
    for (const TestCase& t : state->cases) out << t.name << ": test\n";
    out << std::flush;
    return 0;
  }

  for (std::size_t i = 0; i < n; ++i) state->contexts.push_back(std::make_unique<CaseContext>());
  state->threads = options.threads;
  state->out = &out;
  state->status.assign(n, Status::Pending);
  state->started.assign(n, Clock::time_point());
  state->runner.assign(n, nullptr);
  state->results.assign(n, Result());

  out << "running " << n << (n == 1 ? " test" : " tests") << "\n" << std::flush;
  const auto run_start = Clock::now();

  std::vector<std::string> left_behind;
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(state->mu);
    // New workers block on the lock until supervise() first waits. With no cases selected none is
    // started, supervise() returns at once and the run counts as passed.
    staff(state);
    supervise(state, lock, options.timeout_seconds);
    for (std::size_t i = 0; i < n; ++i) {
      if (state->status[i] == Status::TimedOut && !state->runner[i]->exited) {
        left_behind.push_back(state->cases[i].name);
      }
    }
    for (Worker& w : state->workers) {
      if (w.exited) {
        finished.push_back(std::move(w.thread));
      } else {
        // Destroying a thread object that is still joinable would terminate the process. The
        // detached worker keeps the state alive through its shared_ptr.
        w.thread.detach();
      }
    }
    // The caller's stream may not live as long as a straggler.
    state->out = nullptr;
  }
  for (std::thread& t : finished) t.join();
  const double total_seconds = seconds_between(run_start, Clock::now());

  for (const std::string& name : left_behind) {
    err << program << ": test " << name << " is still running " << kUnwindGrace.count()
        << " s after it timed out; leaving it behind\n";
  }
  err << std::flush;

  // No worker touches the results any more: every case is reported, the stragglers only
  // ever look at their own status.
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < n; ++i) {
    if (state->results[i].outcome != Outcome::Passed) failed.push_back(i);
  }
  const std::size_t passed = n - failed.size();
  if (!failed.empty()) {
    out << "\nfailures:\n";
    for (std::size_t i : failed) {
      const std::string& message = state->results[i].message;
      out << "\n---- " << state->cases[i].name << " ----\n" << message;
      if (message.empty() || message.back() != '\n') out << "\n";
    }
    out << "\nfailures:\n";
    for (std::size_t i : failed) out << "    " << state->cases[i].name << "\n";
  }
  out << "\ntest result: " << (failed.empty() ? "ok" : "FAILED") << ". " << passed << " passed; "
      << failed.size() << " failed; " << filtered_out << " filtered out; finished in "
      << format_seconds(total_seconds, 2) << "s\n"
      << passed << " passed, " << failed.size() << " failed\n"
      << std::flush;

  int status = failed.empty() ? 0 : 1;
  if (options.junit) {
    write_junit(junit, program, *state, failed.size(), total_seconds);
    // Closing flushes what is buffered, so a full disk shows up in the stream's state here.
    junit.close();
    if (!junit) {
      err << program << ": cannot write the JUnit report to '" << *options.junit << "'\n"
          << std::flush;
      // A lost report fails the run even when every case passed.
      status = 1;
    }
  }
  return status;
}

}  // namespace harness
