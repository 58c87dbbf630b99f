// JSON lines for tools: one object per event, each on a line of its own. Names and messages are
// arbitrary bytes; whatever is not UTF-8 is replaced, so every line is valid JSON.
#include <ostream>

#include <nlohmann/json.hpp>

#include "harness/report.h"

namespace harness {
namespace {

class JsonReport : public Reporter {
 public:
  explicit JsonReport(std::ostream& out) : out_(out) {}

  void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
    nlohmann::ordered_json event{{"event", "run_started"}, {"tests", count}};
    if (shuffle_seed) event["shuffle_seed"] = *shuffle_seed;
    write(event);
  }

  void case_started(const std::string& name) override { write({{"event", "started"}, {"name", name}}); }

  void case_ended(const std::string& name, const Result& result) override {
    static constexpr const char* kEvents[] = {"passed", "failed", "timed_out"};
    nlohmann::ordered_json event{
        {"event", kEvents[static_cast<int>(result.outcome)]}, {"name", name}, {"seconds", result.seconds}};
    if (result.outcome != Outcome::Passed) event["message"] = result.message;
    if (!result.kept.empty()) event["kept"] = result.kept;
    write(event);
  }

  void run_ended(const Summary& run) override {
    write({{"event", "run_ended"},
           {"passed", run.conclusion.passed},
           {"failed", run.conclusion.not_passed.size()},
           {"filtered_out", run.filtered_out},
           {"seconds", run.seconds}});
  }

 private:
  void write(const nlohmann::ordered_json& event) {
    out_ << event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n" << std::flush;
  }

  std::ostream& out_;
};

}  // namespace

std::unique_ptr<Reporter> json_report(std::ostream& out) { return std::make_unique<JsonReport>(out); }

}  // namespace harness
