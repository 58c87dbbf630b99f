// Pending messages: every regular file in a perch's inbox/ whose name does not start with '.'
// is one message waiting to be handed out (dot names are messages still being written).
#pragma once

#include <cstddef>
#include <filesystem>

namespace pelk {

// The number of pending messages in `inbox`; a missing inbox holds none. Other errors throw.
std::size_t count_pending(const std::filesystem::path& inbox);

}  // namespace pelk
