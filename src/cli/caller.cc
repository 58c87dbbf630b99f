#include "cli/caller.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

Perch existing_perch(Context& context, const std::string& id, const std::string& consequence) {
  std::optional<Perch> perch = context.store().find(id);
  if (perch) return *perch;
  context.marker("NO_PERCH:" + id);
  throw failure("no perch '" + id + "'; " + consequence);
}

std::optional<double> timeout_of(const Line& line) {
  std::optional<std::string> text = line.value("--timeout");
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text->c_str(), &end);
  if (text->empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
    line.fail("--timeout: expected a number of seconds from 0 to 1e9, got '" + *text + "'");
  }
  return seconds;
}

std::chrono::milliseconds timeout_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

}  // namespace pelk::cli
