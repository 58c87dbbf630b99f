// The caller's own perch, for the commands that act for it when the command line does not name it.
#pragma once

#include <string_view>

#include "perch.h"

namespace pelk::cli {

// resolve_caller, with the way out added to its failure: `explicit_form` is the command line
// that names the perch, e.g. "pelk reboot <id>". Throws pelk::Error (Failure).
Perch caller_perch(const Store& store, std::string_view explicit_form);

}  // namespace pelk::cli
