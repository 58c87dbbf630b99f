// The floor of a store listing: the system calls that any reader of the store has to make to
// learn what the command shows, and nothing else: no parsing beyond finding a record's pid, no
// output. Each command reads its own part of the store, so each has its walk; when a command
// comes to read more (an index, a Psyche's state, the bridge's waiting area), its walk reads that
// too, or the floor would fall behind the command.
//
// Per perch, every walk: one stat of its ready marker and one open of its nested/ directory, the
// directories themselves read entry by entry. Then:
//   List:        open, read and close of the record behind a ready marker, and whether the pid it
//                names runs (once per pid);
//   ListVerbose: the same, and for each live perch its inbox listed and both listeners' lock files
//                asked (opened, and where there is one, its lock and pids read);
//   Doctor:      every record, its claimed/ directory looked for and both lock files asked; at the
//                end the session files listed and read, and the bridge's and the outbox's places
//                looked for.
#pragma once

#include <filesystem>

namespace bench {

enum class StoreReader { List, ListVerbose, Doctor };

// Walks the store below `state_root` as `reader` reads it; returns how many records it read.
int walk_store(const std::filesystem::path& state_root, StoreReader reader);

}  // namespace bench
