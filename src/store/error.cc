/*
 * Formats an error number the caller supplies, without reading errno itself.
 */
#include "store/error.h"

#include <cstring>

namespace pelk {

std::string errno_text(const std::string& what, int error_number) { return what + ": " + std::strerror(error_number); }

}  // namespace pelk
