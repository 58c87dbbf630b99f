// What a run of native_pelk reported, and whether that is what a row of the fault table expects.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "faults/table.h"

namespace faults {

struct CaseResult {
  bool passed = false;
  std::string message;  // the whole failure message; empty for a pass
};

// By case name, from the runner's JUnit report. Throws std::runtime_error on a malformed one.
std::map<std::string, CaseResult> parse_junit(std::string_view xml);

// The cases the row names, for the runner's --exact selection; empty when every case runs.
std::vector<std::string> selection(const Fault& fault);

// Each way in which the results differ from the row; empty when the row holds.
std::vector<std::string> judge(const Fault& fault, const std::map<std::string, CaseResult>& results);

}  // namespace faults
