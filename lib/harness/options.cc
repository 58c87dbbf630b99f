/*
 * Turns the command line into an Options value and decides from it which case names are selected.
 * parse_options reads the environment's setting first and then walks the arguments once from left
 * to right, so a repeated single-valued option keeps its last value while filters and skip
 * patterns accumulate. Whatever it cannot accept leaves as a UsageError, and no partly filled
 * Options is returned. The selection is applied separately, name by name, through selected().
 */
#include "harness/options.h"

#include <algorithm>
#include <charconv>
#include <ostream>
#include <string_view>
#include <system_error>
#include <thread>

namespace harness {
namespace {

// std::from_chars skips no blanks and takes no plus sign, nor a minus for the unsigned types used
// here, so "+2" and "-1" are refused as not whole numbers. The end pointer catches trailing text:
// "2x" parses 2 but stops at the x. The range error is tested first because it would otherwise be
// reported as a malformed number.
template <typename Number>
Number parse_number(std::string_view option, std::string_view text, Number minimum) {
  Number value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    throw UsageError("value '" + std::string(text) + "' of " + std::string(option) + " is out of range");
  }
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw UsageError("value '" + std::string(text) + "' of " + std::string(option) + " is not a whole number");
  }
  if (value < minimum) {
    throw UsageError(std::string(option) + " must be at least " + std::to_string(minimum) + ", not " +
                     std::string(text));
  }
  return value;
}

// A name listed here also needs its own line in the flag branch of parse_options; without one the
// flag would be accepted and do nothing.
bool is_flag(std::string_view name) {
  return name == "--exact" || name == "--list" || name == "--shuffle" || name == "--keep-home";
}

// A name added here needs its own branch in parse_options, whose final else treats whatever is
// left as --junit.
bool takes_value(std::string_view name) {
  return name == "--skip" || name == "--test-threads" || name == "--timeout" || name == "--junit" ||
         name == "--format" || name == "--shuffle-seed";
}

}  // namespace

Options parse_options(int argc, const char* const* argv, const std::string& keep_home_variable,
                      const std::optional<std::string>& keep_home_value) {
  Options options;
  // hardware_concurrency() may return 0 when the count is unknown; the maximum keeps at least one
  // thread.
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  // An unset, empty or "0" variable leaves the default, and --keep-home can still switch the
  // setting on afterwards.
  if (keep_home_value) {
    if (*keep_home_value == "1") {
      options.keep_home = true;
    } else if (!keep_home_value->empty() && *keep_home_value != "0") {
      throw UsageError(keep_home_variable + " must be 1, 0 or empty, not '" + *keep_home_value + "'");
    }
  }
  bool only_filters = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" counts as a filter, and so does an empty argument, which as a substring matches
    // every name unless --exact is given.
    if (only_filters || arg == "-" || !arg.starts_with("-")) {
      options.filters.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after the help flag, so "--help --bogus" is still a usage error.
      options.help = true;
      continue;
    }
    if (!arg.starts_with("--")) throw UsageError("unknown option '" + std::string(arg) + "'");

    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only the first '=' separates, so "--skip=a=b" yields the pattern "a=b". An empty value after
    // '=' counts as given, unlike a missing one.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (is_flag(name)) {
      if (value) throw UsageError("option " + std::string(name) + " takes no value");
      if (name == "--exact") options.exact = true;
      if (name == "--list") options.list = true;
      if (name == "--shuffle") options.shuffle = true;
      if (name == "--keep-home") options.keep_home = true;
      continue;
    }
    if (!takes_value(name)) throw UsageError("unknown option '" + std::string(name) + "'");
    if (!value) {
      if (i + 1 >= argc) throw UsageError("option " + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like: "--skip --list" skips names containing
      // "--list", and "--test-threads -1" reaches parse_number, which rejects it.
      value = argv[++i];
    }
    if (name == "--skip") {
      // An empty pattern would skip every case and turn the run into a silent pass.
      if (value->empty()) throw UsageError("option --skip needs a non-empty pattern");
      options.skips.emplace_back(*value);
    } else if (name == "--test-threads") {
      options.threads = parse_number(name, *value, 1u);
    } else if (name == "--timeout") {
      options.timeout_seconds = parse_number(name, *value, 0u);
    } else if (name == "--format") {
      if (*value == "console") {
        options.format = Format::Console;
      } else if (*value == "json") {
        options.format = Format::Json;
      } else {
        throw UsageError("option --format takes console or json, not '" + std::string(*value) + "'");
      }
    } else if (name == "--shuffle-seed") {
      // The type is spelled out because the literal 0 alone would make Number an int.
      options.shuffle_seed = parse_number<std::uint64_t>(name, *value, 0);
      options.shuffle = true;
    } else {
      if (value->empty()) throw UsageError("option --junit needs a non-empty path");
      options.junit = std::string(*value);
    }
  }
  return options;
}

// The defaults in the text are written by hand and have to agree with Options and parse_options,
// such as the 120 seconds.
void print_usage(std::ostream& out, const std::string& program, const std::string& keep_home_variable) {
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
      << "      --format FORMAT     console (default), or json: one JSON object a line for tools\n"
      << "      --shuffle           run the cases in a random order and print its seed\n"
      << "      --shuffle-seed N    run them in the order of seed N (implies --shuffle)\n"
      << "      --keep-home         keep the home directory of each failed case and print its path\n"
      << "  -h, --help              print this help and exit\n"
      << "Options take their value as '--option VALUE' or '--option=VALUE'; '--' ends them.\n";
  if (!keep_home_variable.empty()) out << keep_home_variable << "=1 in the environment does what --keep-home does.\n";
  out << "Exit status: 0 when every case that ran passed, 1 when any failed, 2 for a usage "
         "error.\n";
}

// Skips win over filters: "alpha --skip alpha_" keeps alpha but drops alpha_beta. With no filters
// every name is wanted until a skip pattern matches it.
bool selected(const std::string& name, const Options& options) {
  auto match = [&](const std::string& pattern) {
    return options.exact ? name == pattern : name.find(pattern) != std::string::npos;
  };
  bool wanted = options.filters.empty() || std::any_of(options.filters.begin(), options.filters.end(), match);
  return wanted && std::none_of(options.skips.begin(), options.skips.end(), match);
}

}  // namespace harness
