// The properties that the fuzz targets check, one entry point per parser of outside input. The
// libFuzzer executables and the regression test feed bytes to the same entry points.
#pragma once

#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelk::fuzz {

// A property of a parser that does not hold for some input.
class Violation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

using Check = void (*)(std::string_view bytes);

struct Target {
  const char* name;
  Check check;
  // How test reports name it.
  friend void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }
};

// Every target, by the name of its corpus directory (fuzz/corpus/<name>).
std::span<const Target> targets();

// The target called `name`; throws std::invalid_argument for an unknown name.
const Target& target(std::string_view name);

}  // namespace pelk::fuzz
