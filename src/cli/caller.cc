#include "caller.h"

#include <string>

#include "error.h"
#include "session.h"

namespace pelk::cli {

Perch caller_perch(const Store& store, std::string_view explicit_form) {
  try {
    return resolve_caller(store);
  } catch (const Error& e) {
    // An invalid PELK_SESSION_ID stays a usage error.
    throw Error(e.exit(), std::string(e.what()) + ". Name your perch explicitly: " + std::string(explicit_form));
  }
}

}  // namespace pelk::cli
