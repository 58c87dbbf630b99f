// The libtest-style console report: a line per case as it ends, then the failures in full and
// the counts.
#include <ostream>

#include "harness/report.h"

namespace harness {
namespace {

class ConsoleReport : public Reporter {
 public:
  // Keeps a reference, so the stream must outlive the reporter.
  explicit ConsoleReport(std::ostream& out) : out_(out) {}

  void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
    if (shuffle_seed) out_ << "shuffled with --shuffle-seed " << *shuffle_seed << "\n";
    // Flushed so that the line is visible while the cases are still running.
    out_ << "running " << count << (count == 1 ? " test" : " tests") << "\n" << std::flush;
  }

  void case_started(const std::string&) override {}

  void case_ended(const std::string& name, const Result& result) override {
    // Indexed by the numeric value of result.outcome, so the words must stay in the order of that
    // enum.
    static constexpr const char* kWords[] = {"ok", "FAILED", "TIMED OUT"};
    out_ << "test " << name << " ... " << kWords[static_cast<int>(result.outcome)] << " ("
         << format_seconds(result.seconds, 3) << "s)\n"
         << std::flush;
  }

  void run_ended(const Summary& run) override {
    // Indices into run.names and run.results, which therefore have to run in parallel.
    const std::vector<std::size_t>& failed = run.conclusion.not_passed;
    const std::size_t passed = run.conclusion.passed;
    if (!failed.empty()) {
      out_ << "\nfailures:\n";
      for (std::size_t i : failed) {
        const Result& result = run.results[i];
        out_ << "\n---- " << run.names[i] << " ----\n" << result.message;
        // A message such as "broken" gets the newline it lacks and an empty one leaves a blank
        // line; "broken\n" is left alone, so what follows starts on a line of its own.
        if (result.message.empty() || result.message.back() != '\n') out_ << "\n";
        for (const std::string& path : result.kept) out_ << "kept for inspection: " << path << "\n";
      }
      out_ << "\nfailures:\n";
      // The names once more, so that they can be read together below the long messages.
      for (std::size_t i : failed) out_ << "    " << run.names[i] << "\n";
    }
    out_ << "\ntest result: " << (failed.empty() ? "ok" : "FAILED") << ". " << passed << " passed; " << failed.size()
         << " failed; " << run.filtered_out << " filtered out; finished in " << format_seconds(run.seconds, 2) << "s\n"
         << passed << " passed, " << failed.size() << " failed\n"
         << std::flush;
  }

 private:
  std::ostream& out_;
};

}  // namespace

std::unique_ptr<Reporter> console_report(std::ostream& out) { return std::make_unique<ConsoleReport>(out); }

}  // namespace harness
