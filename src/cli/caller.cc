#include "caller.h"

#include <optional>
#include <string>

#include "error.h"
#include "session.h"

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

}  // namespace pelk::cli
