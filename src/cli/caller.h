// The perches a command line names: the caller's own, for the commands that act for it when the
// line does not name it, and a target that must exist.
#pragma once

#include <string>
#include <string_view>

#include "context.h"
#include "perch.h"

namespace pelk::cli {

// resolve_caller, with the way out added to its failure: `explicit_form` is the command line
// that names the perch, e.g. "pelk reboot <id>". Throws pelk::Error (Failure).
Perch caller_perch(Context& context, std::string_view explicit_form);

// The perch `id`; without one, NO_PERCH:<id> and exit 1 with `consequence` ("nothing was sent").
Perch existing_perch(Context& context, const std::string& id, const std::string& consequence);

}  // namespace pelk::cli
