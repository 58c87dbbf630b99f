// harness::run: the command line, the selection, the reports and the exit status.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string_view>

#include "harness/harness.h"
#include "harness/options.h"
#include "harness/report.h"
#include "harness/schedule.h"

namespace harness {
namespace {

// Takes what follows the last slash, so "/opt/bin/demo" gives "demo". A null path, an empty one or
// one that ends in a slash leaves nothing, and the fixed name stands in so that messages still
// have a prefix.
std::string basename_of(const char* path) {
  std::string_view p = path == nullptr ? std::string_view() : std::string_view(path);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? std::string("harness") : std::string(p);
}

// A variable that is set but empty gives an empty string, while an unset one gives nullopt, so the
// option parser can tell the two apart. An empty name means there is no variable to look up.
std::optional<std::string> environment_value(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

int run(int argc, const char* const* argv, std::vector<TestCase> tests, const Settings& settings) {
  return run(argc, argv, std::move(tests), std::cout, std::cerr, settings);
}

int run(int argc, const char* const* argv, std::vector<TestCase> tests, std::ostream& out, std::ostream& err,
        const Settings& settings) {
  const std::string program = basename_of(argc > 0 ? argv[0] : nullptr);

  // Name order puts equal names side by side, which the duplicate check below relies on. It also
  // fixes the case indices, and so the order of the listing and of the results, whatever order the
  // cases were registered in.
  std::sort(tests.begin(), tests.end(), [](const TestCase& a, const TestCase& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < tests.size(); ++i) {
    // Both checks come before the command line is parsed, so a bad set of cases throws even under
    // --help or --list and whatever the selection would have left out.
    if (!tests[i].fn) {
      throw std::invalid_argument("harness::run: test case '" + tests[i].name + "' has no function");
    }
    // With same, other, same the sorted order is other, same, same, and the clash shows at i = 2.
    if (i > 0 && tests[i].name == tests[i - 1].name) {
      throw std::invalid_argument("harness::run: two test cases are named '" + tests[i].name + "'");
    }
  }

  Options options;
  std::ofstream junit;
  try {
    options = parse_options(argc, argv, settings.keep_home_variable, environment_value(settings.keep_home_variable));
    // Opening truncates the file, so --help and --list leave an existing report as it was.
    if (!options.help && !options.list && options.junit) {
      // Opened now, so that a report that cannot be written fails before the run, not after.
      junit.open(*options.junit, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!junit) {
        throw UsageError("cannot write the JUnit report to '" + *options.junit + "': " + std::strerror(errno));
      }
    }
  } catch (const UsageError& e) {
    err << program << ": " << e.what() << "\n"
        << "Try '" << program << " --help' for more information.\n"
        << std::flush;
    // Status 2 keeps a bad command line apart from status 1, which means that cases failed or the
    // report could not be written.
    return 2;
  }
  if (options.help) {
    print_usage(out, program, settings.keep_home_variable);
    out << std::flush;
    return 0;
  }

  Schedule schedule;
  // copy_if keeps the sorted order, so the selected cases need no second sort.
  std::copy_if(tests.begin(), tests.end(), std::back_inserter(schedule.cases),
               [&](const TestCase& t) { return selected(t.name, options); });
  const std::size_t n = schedule.cases.size();
  const std::size_t filtered_out = tests.size() - n;

  if (options.list) {
    for (const TestCase& t : schedule.cases) out << t.name << ": test\n";
    out << std::flush;
    return 0;
  }

  // Stays empty without --shuffle. Being optional, it lets 0 be a real seed, and the reporters are
  // handed it as it is.
  std::optional<std::uint64_t> seed;
  if (options.shuffle) seed = options.shuffle_seed ? *options.shuffle_seed : std::random_device()();
  schedule.order = seed ? shuffled_order(n, *seed) : shuffled_order(n, 0);
  // Without a seed the shuffled indices are sorted back to 0, 1, 2 and so on, which starts the
  // cases in name order.
  if (!seed) std::sort(schedule.order.begin(), schedule.order.end());
  schedule.threads = options.threads;
  schedule.timeout_seconds = options.timeout_seconds;
  schedule.keep_on_failure = options.keep_home;
  // Copied now because the schedule, with its cases, is moved into run_cases() below. Names and
  // results share the same index.
  std::vector<std::string> names;
  for (const TestCase& t : schedule.cases) names.push_back(t.name);

  Reporters reporters;
  reporters.add(options.format == Format::Json ? json_report(out) : console_report(out));
  if (options.junit) reporters.add(junit_report(junit, program));

  reporters.run_started(n, seed);
  Ran ran = run_cases(std::move(schedule), reporters);

  for (const std::string& name : ran.left_behind) {
    err << program << ": test " << name << " is still running " << kUnwindGraceSeconds
        << " s after it timed out; leaving it behind\n";
  }
  err << std::flush;

  const Conclusion conclusion = conclude(ran.results);
  reporters.run_ended(Summary{names, ran.results, conclusion, filtered_out, ran.seconds});
  int status = conclusion.exit_status;
  if (options.junit) {
    // Buffered output may reach the disk only at the close, so a full disk can show up here first.
    // The stream is therefore tested after closing, and a lost report turns even an all-passed run
    // into status 1.
    junit.close();
    if (!junit) {
      err << program << ": cannot write the JUnit report to '" << *options.junit << "'\n" << std::flush;
      status = 1;
    }
  }
  return status;
}

}  // namespace harness
