// The runner's command line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace harness {

enum class Format { Console, Json };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  unsigned threads = 1;
  unsigned timeout_seconds = 120;
  std::optional<std::string> junit;
  Format format = Format::Console;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool keep_home = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError. `keep_home_value` is the value of the program's `keep_home_variable`, if set.
Options parse_options(int argc, const char* const* argv, const std::string& keep_home_variable,
                      const std::optional<std::string>& keep_home_value);

// `keep_home_variable`: the program's variable for --keep-home, named in the help when given.
void print_usage(std::ostream& out, const std::string& program, const std::string& keep_home_variable);

// Whether the filters and --skip patterns select the case of this name.
bool selected(const std::string& name, const Options& options);

}  // namespace harness
