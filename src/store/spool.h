// How pelk leaves a message anywhere (a perch's inbox, the outbox): the file is written whole
// under a tmp/ directory and renamed into its queue under a name taken at that moment (see
// message_file_name), so that readers never see half a message and names sort in arrival order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/state_root.h"

namespace pelk {

class DirEntries;

struct SpoolDirs {
  StateRoot root;  // both lie below it
  fs::path tmp;    // where the file is written
  fs::path into;   // the queue it is renamed into
  // Whether the file and the queue are synced before the spool returns, so that the message
  // outlives a power loss (the outbox's, which the sender is told is sent).
  bool durable = false;
};

// Writes `head` followed by everything read from `body_fd` until end of input (or by `body`),
// then renames the file into `dirs.into`. Returns its name there. Nothing reaches the queue unless
// the whole file was written; the error then ends in "; nothing was delivered".
std::string spool_message(const SpoolDirs& dirs, std::string_view head, int body_fd, bool deferred);
std::string spool_message(const SpoolDirs& dirs, std::string_view head, std::string_view body, bool deferred);

// The message files of a queue (regular files with message names, see message.h) in arrival order;
// a missing directory holds none. The queue `dir` lies below `root` and is reached as it reaches
// everything (without a link); or, without a root, is any directory.
std::vector<std::string> queued_messages(const StateRoot& root, const fs::path& dir);
std::vector<std::string> queued_messages(const fs::path& dir);
// The same of a listing.
std::vector<std::string> message_names(DirEntries& list);

// Renames the whole message file `name` of the open directory `from_fd` (open on `from`, named in
// errors) into `into` below `root` under a fresh arrival name, which it returns. Throws
// pelk::Error, also when it is gone.
std::string admit_message(const StateRoot& root, int from_fd, const fs::path& from, const std::string& name,
                          const fs::path& into, bool deferred);

}  // namespace pelk
