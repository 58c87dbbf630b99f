// Putting one message into a perch's inbox for the live commands.
#pragma once

#include <string>
#include <string_view>

#include "perch.h"

namespace pelk::cli {

// Writes the message under tmp/ of the perch and renames it into inbox/, so a reader never
// sees a partial message. The file is one compact JSON header line
// {"id":..,"from":..,"time":..,"deferred":false} followed by the body's bytes unchanged.
// Returns the message id.
std::string deliver_live_message(const Perch& target, std::string_view from, std::string_view body);

}  // namespace pelk::cli
