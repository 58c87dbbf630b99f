// Altered copies of the plugin documents, for the rows about their wording: the project's own
// files are never touched.
#pragma once

#include <filesystem>

#include "faults/table.h"

namespace faults {

// Copies <project_root>/plugin to <out>/plugin (replacing an earlier copy) and applies the row's
// changes to the copy. A replace whose text does not occur is an error: the row would test the
// unaltered document. Throws std::runtime_error.
void write_documents(const Fault& fault, const std::filesystem::path& project_root, const std::filesystem::path& out);

}  // namespace faults
