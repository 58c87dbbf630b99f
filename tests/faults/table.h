// The fault table: each row a fault of pelk, the scenario that makes fake_pelk commit it, and
// what native_pelk must report for it. The format is described at the top of faults.txt.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace faults {

class TableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MessageCheck {
  enum class Kind { Starts, Is, Has, Ends };
  Kind kind;
  std::string text;
};

struct ExpectedFailure {
  std::string test_case;
  std::vector<MessageCheck> checks;  // all must hold for the case's failure message
};

// A change to a copy of one of the project's documents, for the rows about their wording.
struct DocumentChange {
  enum class Kind { Replace, Append, Remove };
  Kind kind;
  std::string path;      // relative to the project root
  std::string from, to;  // Replace: every `from` becomes `to`; Append: `to` is added at the end
};

struct Fault {
  std::string name;
  int line = 0;
  std::string why;
  std::string gap;                // set when native_pelk does not catch this fault
  std::string suite = "fake";     // which build of native_pelk runs the row
  std::vector<std::string> args;  // extra options of the runner
  std::vector<std::string> scenario;
  std::vector<DocumentChange> documents;  // the row runs a build made from altered copies
  std::vector<ExpectedFailure> failures;
  std::vector<std::string> passes;
  bool others_pass = false;  // every case not named must pass too
};

// Throws TableError ("line <n>: ...").
std::vector<Fault> parse_table(std::string_view text);

}  // namespace faults
