// The floor of a store listing: the system calls that any reader of the store has to make, and
// nothing else. Per perch: one stat of its ready marker, open, read and close of its record
// (list reads it only behind a ready marker, doctor always), one open of its nested/ directory;
// the directories themselves are read entry by entry. No parsing, no output.
#pragma once

#include <filesystem>

namespace bench {

enum class Records { BehindReady, All };

// Walks <state root>/pelkery and returns how many records it read.
int walk_store(const std::filesystem::path& state_root, Records records);

}  // namespace bench
