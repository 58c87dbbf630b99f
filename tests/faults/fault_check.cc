// fault_check: runs one row of the fault table. It starts the row's build of native_pelk with the
// row's scenario for fake_pelk and a TMPDIR of its own, reads the runner's JUnit report and checks
// that exactly the named cases failed, each with its message, that the others passed, and that
// no test home was left behind.
//
//   fault_check TABLE ROW --work DIR --suite NAME=PATH... [--deadline SECONDS]
//   fault_check TABLE ROW --write-documents DIR --project ROOT   (at build time, for the rows
//       that alter documents: the altered copies that the row's build of the suite reads)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "faults/documents.h"
#include "faults/table.h"
#include "faults/verdict.h"
#include "process/process.h"
#include "support/scratch_home.h"
#include "testkit/eventually.h"
#include "testkit/read_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The runner's own limit per case, unless the row says otherwise: long enough for every case,
// short enough that a case that hangs is reported well before the deadline of the whole run.
constexpr const char* kCaseTimeout = "30";

struct Options {
  fs::path table;
  std::string row;
  fs::path work;
  std::map<std::string, fs::path> suites;
  int deadline_seconds = 100;
  fs::path write_documents;
  fs::path project;
};

[[noreturn]] void usage(const std::string& message) {
  std::cerr << "fault_check: " << message << "\n"
            << "usage: fault_check TABLE ROW --work DIR --suite NAME=PATH... [--deadline SECONDS]\n"
            << "       fault_check TABLE ROW --write-documents DIR --project ROOT\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--work") {
      o.work = value();
    } else if (a == "--suite") {
      std::string v = value();
      std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) usage("--suite takes NAME=PATH");
      o.suites[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--write-documents") {
      o.write_documents = value();
    } else if (a == "--project") {
      o.project = value();
    } else if (a == "--deadline") {
      std::string v = value();
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.deadline_seconds);
      if (ec != std::errc() || end != v.data() + v.size() || o.deadline_seconds < 1)
        usage("--deadline takes whole seconds");
    } else if (a.starts_with("--")) {
      usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) usage("give the table and one row");
  if (!o.write_documents.empty() && o.project.empty()) usage("--write-documents needs --project");
  if (o.work.empty() && o.write_documents.empty()) usage("--work is required");
  o.table = positional[0];
  o.row = positional[1];
  return o;
}

std::string tail(const std::string& text, std::size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

struct SuiteRun {
  int exit_code = -1;  // -1: ended by a signal or killed at the deadline
  bool deadline_passed = false;
};

// Runs the suite in a process group of its own, so that whatever it leaves running (a poll
// child it let go of, a stand-in told to hang) is killed when it ends; the driver is their
// subreaper and reaps them.
SuiteRun run_suite(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
                   const fs::path& log, int deadline_seconds) {
  process::Fd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!log_fd) throw std::runtime_error("cannot write " + log.string() + ": " + std::strerror(errno));
  process::Command command(argv.at(0));
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()))
      .stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::fd(log_fd.get()))
      .stderr_mode(process::Stdio::fd(log_fd.get()))
      .process_group(0)
      // A kept home would count as left behind.
      .env_remove("NATIVE_PELK_KEEP_HOME");
  pelk::testing::without_session(command);
  for (const auto& [key, value] : env_set) command.env(key, value);
  process::Child suite = command.spawn();
  log_fd.reset();
  const pid_t group = suite.id();

  SuiteRun run;
  std::optional<process::ExitStatus> status;
  if (!testkit::eventually([&] { return (status = suite.try_wait()).has_value(); },
                           std::chrono::seconds(deadline_seconds))) {
    run.deadline_passed = true;
    suite.kill_group();
    status = suite.wait();
  }
  if (!run.deadline_passed && !status->signal()) run.exit_code = status->code();

  // Leftovers of the run: killed, then reaped as they reach us. The group outlives its reaped
  // leader while any member is left, and as their subreaper we hold even the dead ones until
  // reaped below, so its id cannot have passed to anyone else.
  ::kill(-group, SIGKILL);
  const auto reap_until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < reap_until) {
    pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;  // no children left
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return run;
}

faults::Fault find_row(const Options& o) {
  for (faults::Fault& f : faults::parse_table(testkit::read_file(o.table))) {
    if (f.name == o.row) return f;
  }
  throw std::runtime_error("no fault " + o.row + " in " + o.table.string());
}

int check_row(const Options& o) {
  const faults::Fault fault = find_row(o);
  // A row that alters documents runs the build made from its own copies.
  auto suite = o.suites.find(fault.documents.empty() ? fault.suite : "documents");
  if (suite == o.suites.end()) throw std::runtime_error("no --suite for the row " + fault.name + " given");

  std::error_code ec;
  fs::remove_all(o.work, ec);
  fs::create_directories(o.work / "tmp");
  std::string scenario;
  for (const std::string& line : fault.scenario) scenario += line + "\n";
  std::ofstream(o.work / "scenario.txt", std::ios::binary) << scenario;

  std::vector<std::string> argv{suite->second.string(), "--junit", (o.work / "junit.xml").string(), "--timeout",
                                kCaseTimeout};
  argv.insert(argv.end(), fault.args.begin(), fault.args.end());
  std::vector<std::string> names = faults::selection(fault);
  if (!names.empty()) {
    argv.push_back("--exact");
    argv.push_back("--");
    argv.insert(argv.end(), names.begin(), names.end());
  }

  std::cout << "fault " << fault.name << (fault.why.empty() ? "" : ": " + fault.why) << "\n";
  if (!fault.gap.empty()) std::cout << "NOT CAUGHT by native_pelk: " << fault.gap << "\n";
  for (const std::string& line : fault.scenario) std::cout << "  on " << line << "\n";
  std::cout << "  run:";
  for (const std::string& a : argv) std::cout << " " << a;
  std::cout << std::endl;

  const fs::path log = o.work / "suite.log";
  SuiteRun run = run_suite(
      argv, {{"TMPDIR", (o.work / "tmp").string()}, {"FAKE_PELK_SCENARIO", (o.work / "scenario.txt").string()}}, log,
      o.deadline_seconds);

  std::vector<std::string> problems;
  if (run.deadline_passed) {
    problems.push_back("native_pelk did not end within " + std::to_string(o.deadline_seconds) + " s");
  } else if (run.exit_code != 0 && run.exit_code != 1) {
    problems.push_back("native_pelk ended with exit code " + std::to_string(run.exit_code) + " (0 or 1 expected)");
  } else {
    auto results = faults::parse_junit(testkit::read_file(o.work / "junit.xml"));
    problems = faults::judge(fault, results);
    bool any_failed = false;
    for (const auto& [name, r] : results) any_failed = any_failed || !r.passed;
    if (run.exit_code != (any_failed ? 1 : 0)) {
      problems.push_back("native_pelk's exit code " + std::to_string(run.exit_code) + " disagrees with its report");
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(o.work / "tmp", ec)) left.push_back(entry.path().filename());
  if (!left.empty()) {
    std::string names_left;
    for (const std::string& n : left) names_left += " " + n;
    problems.push_back("left behind in TMPDIR:" + names_left);
  }

  if (problems.empty()) {
    std::cout << "holds: " << fault.failures.size() << " case(s) failed as expected, "
              << (fault.others_pass ? std::string("every other case")
                                    : std::to_string(fault.passes.size()) + " case(s)")
              << " passed\n";
    return 0;
  }
  std::cout << "DOES NOT HOLD:\n";
  for (const std::string& p : problems) std::cout << "  - " << p << "\n";
  std::cout << "native_pelk's output (" << log.string() << "):\n" << tail(testkit::read_file(log), 6000) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    if (!options.write_documents.empty()) {
      faults::write_documents(find_row(options), options.project, options.write_documents);
      return 0;
    }
    return check_row(options);
  } catch (const std::exception& e) {
    std::cerr << "fault_check: " << e.what() << "\n";
    return 2;
  }
}
