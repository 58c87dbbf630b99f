// What the runner reports, and the reports it can write: the console's, a JUnit XML file, and
// JSON lines for tools. The scheduler calls a reporter from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness {

enum class Outcome { Passed, Failed, TimedOut };

struct Result {
  Outcome outcome = Outcome::Passed;
  double seconds = 0;
  std::string message;
  std::vector<std::string> kept;  // scratch left in place for inspection
};

// What a run comes to, worked out once from its results: every report and the exit status read it.
struct Conclusion {
  std::size_t passed = 0;
  std::vector<std::size_t> not_passed;  // indices of the cases that failed or timed out, in order
  int exit_status = 0;                  // 0 when every case that ran passed, else 1
};

Conclusion conclude(const std::vector<Result>& results);

// The whole run, once every case is reported; cases and results in byte order of the names.
struct Summary {
  const std::vector<std::string>& names;
  const std::vector<Result>& results;
  const Conclusion& conclusion;
  std::size_t filtered_out;
  double seconds;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void case_started(const std::string& name) = 0;
  virtual void case_ended(const std::string& name, const Result& result) = 0;
  virtual void run_ended(const Summary& summary) = 0;
};

std::unique_ptr<Reporter> console_report(std::ostream& out);
std::unique_ptr<Reporter> json_report(std::ostream& out);
// Writes the file when the run ends; `suite` names the suite and the cases' class.
std::unique_ptr<Reporter> junit_report(std::ostream& xml, std::string suite);

// Sends each event to every reporter, in order.
class Reporters : public Reporter {
 public:
  void add(std::unique_ptr<Reporter> reporter) { all_.push_back(std::move(reporter)); }
  void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override;
  void case_started(const std::string& name) override;
  void case_ended(const std::string& name, const Result& result) override;
  void run_ended(const Summary& summary) override;

 private:
  std::vector<std::unique_ptr<Reporter>> all_;
};

std::string format_seconds(double seconds, int decimals);

}  // namespace harness
