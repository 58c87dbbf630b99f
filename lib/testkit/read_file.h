// A whole file read back, byte for byte.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

// The bytes of the file at `path`. Throws std::system_error ("cannot read <path>: <reason>") when
// it cannot be opened or read, a directory included.
std::string read_file(const std::filesystem::path& path);

}  // namespace testkit
