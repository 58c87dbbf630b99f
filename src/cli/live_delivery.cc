/*
 * Builds a message in memory, stages it in the perch's tmp directory and publishes it with one
 * rename, under a fresh name that serves as both message id and file name.
 */
#include "live_delivery.h"

#include <cerrno>
#include <cstdio>

#include "error.h"
#include "files.h"
#include "record.h"

namespace pelk::cli {

std::string deliver_live_message(const Perch& target, std::string_view from, std::string_view body) {
  std::string id = unique_name();
  OrderedJson header = {{"id", id}, {"from", std::string(from)}, {"time", utc_now_rfc3339()}, {"deferred", false}};
  std::string bytes = header.dump() + "\n";
  bytes.append(body);

  fs::path tmp_dir = target.paths.dir / "tmp";
  make_dirs(tmp_dir);
  make_dirs(target.paths.inbox());
  fs::path staged = tmp_dir / id;
  fs::path delivered = target.paths.inbox() / id;
  write_file_atomic(staged, bytes);
  if (std::rename(staged.c_str(), delivered.c_str()) != 0) {
    // Saved first, because remove_file may overwrite errno before the error text is built.
    int err = errno;
    remove_file(staged);
    throw failure(errno_text("cannot move the message into " + target.paths.inbox().string(), err));
  }
  return id;
}

}  // namespace pelk::cli
