/*
 * Turns what a command line says or leaves out into perches, a format and a timeout, and ties a
 * listener to the headless run that started it. What cannot be resolved leaves as an exception
 * that carries the exit status.
 */
#include "cli/caller.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "store/error.h"
#include "store/session.h"

namespace pelk::cli {

Perch caller_perch(Context& context, std::string_view explicit_form) {
  const Store& store = context.store();
  try {
    return resolve_caller(store, context.environment());
  } catch (const Error& e) {
    // An invalid PELK_SESSION_ID stays a usage error.
    throw Error(e.exit(), std::string(e.what()) + ". Name your perch explicitly: " + std::string(explicit_form) +
                              "; if you have none yet, set one up first: pelk watch <id> --setup (under the "
                              "Monitor tool), or pelk setup <id>");
  }
}

void end_with_run(Context& context, std::optional<std::int64_t> host, std::optional<RunEnd>& run, EndSignals& ends) {
  if (!host || host_mode(context.environment()) == HostMode::Terminal) return;
  // Lives in the caller's optional, and the check below holds a reference to it, so `run` must
  // outlive the use of `ends`.
  RunEnd& end = run ? *run : run.emplace(context.store().root(), *host);
  ends.checks.push_back({end.fd(), [&end]() -> std::optional<PollEnd> {
                           if (end.over()) return PollEnd::RunOver;
                           return std::nullopt;
                         }});
}

Perch existing_perch(Context& context, const std::string& id, const std::string& consequence) {
  std::optional<Perch> perch = context.store().find(id);
  if (perch) return *perch;
  // The marker goes out before the throw, so it precedes the reason.
  context.marker("NO_PERCH:" + id);
  throw failure("no perch '" + id + "'; " + consequence);
}

Option format_option(std::string_view help) {
  return {.name = "--format", .value_name = "text|jsonl", .help = help, .choices = {"text", "jsonl"}};
}

PollFormat format_of(const Line& line) {
  // Without --format the result is Text.
  return line.value("--format") == "jsonl" ? PollFormat::Jsonl : PollFormat::Text;
}

Option timeout_option(std::string_view help) {
  return {.name = "--timeout",
          .value_name = "SECONDS",
          .help = help,
          .number = Number{.least = 0, .most = 1e9, .what = "a number of seconds"}};
}

std::chrono::milliseconds timeout_ms(double seconds) {
  // Rounding up keeps a tiny wait from becoming none: 0.0001 seconds gives 1 ms, not 0. The
  // largest --timeout, 1e9 seconds, is 1e12 ms and fits.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

}  // namespace pelk::cli
