/*
 * Copies the body of a save file's project envelope to the project's context file, and stamps
 * files so that a caller can tell whether one was written. route_project_context reads the save,
 * checks the envelope, then writes, and a step that fails ends it with a note saying why. The
 * target is touched only in the last step, so a refusal before that leaves what was routed
 * earlier.
 */
#include "live/routing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "live/envelope.h"
#include "live/psyche.h"
#include "store/error.h"
#include "store/files.h"

namespace pelk::live {

// Any lstat failure gives std::nullopt, not just a missing file.
std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::string read_save(const StateRoot& root, const fs::path& path) {
  // Not through a link: a link planted there would make pelk route whatever it points at.
  UniqueFd fd = root.open_file(path, O_RDONLY | O_NONBLOCK);
  // The checks use the open descriptor, so they hold for the very file read below. O_NONBLOCK lets
  // the open of a FIFO return without a writer; the type check then refuses it.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw failure(errno_text("cannot read " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) throw failure(path.string() + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSaveBytes) {
    throw failure(path.string() + " has " + std::to_string(st.st_size) + " bytes, more than the " +
                  std::to_string(kMaxSaveBytes) + " pelk reads");
  }
  // The extra byte leaves room for the read that finds the end: a 10-byte file gets an 11-byte
  // buffer, reads 10, then 0, without growing. It also keeps the doubling below from starting at
  // 0.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure(errno_text("cannot read " + path.string(), errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // The file may grow after fstat, so the bound is checked again: 262144 bytes pass, 262145
    // throw.
    if (have > kMaxSaveBytes) throw failure(path.string() + " grew past " + std::to_string(kMaxSaveBytes) + " bytes");
  }
  bytes.resize(have);
  return bytes;
}

Routing route_project_context(const StateRoot& root, const fs::path& save_file, std::string_view project_key) {
  std::string saved;
  try {
    saved = read_save(root, save_file);
  } catch (const Error& e) {
    return {false, std::string("project context not routed: ") + e.what()};
  }
  EnvelopeRead envelope = read_envelope(saved, EnvelopeKind::Project);
  if (!envelope.body) return {false, "project context not routed: " + envelope.problem};
  if (empty_envelope_body(*envelope.body)) {
    return {false, "project context not routed: the <project-context> envelope is empty"};
  }
  const fs::path target = project_context(root, project_key);
  try {
    root.make_dirs(target.parent_path());
    root.write_file_atomic(target, *envelope.body);
  } catch (const Error& e) {
    return {false, std::string("project context not routed: ") + e.what()};
  }
  return {true,
          "project context routed to " + target.string() + " (" + std::to_string(envelope.body->size()) + " bytes)"};
}

}  // namespace pelk::live
