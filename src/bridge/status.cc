#include "bridge/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "store/error.h"

namespace pelk::bridge {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WaitingPerch, perch, messages, since)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RemotePerch, id, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RemoteMachine, machine, updated, perches)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DroppedFrom, machine, messages)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BridgeStatus, machine, pid, started, updated, connected, server, last_error,
                                   outbox_depth, outbox_oldest, outbox_failed, published, delivered, duplicates,
                                   refused, last_refusal, held, waiting, dropped, machines)

std::string encode_status(const BridgeStatus& status) { return nlohmann::json(status).dump() + "\n"; }

BridgeStatus parse_status(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) throw failure("bridge status is not a JSON object");
  try {
    return doc.get<BridgeStatus>();
  } catch (const nlohmann::json::exception& e) {
    throw failure(std::string("bridge status: ") + e.what());
  }
}

void write_status(const BridgePaths& paths, const BridgeStatus& status) {
  paths.root.make_dirs(paths.dir);
  paths.root.write_file_atomic(paths.status(), encode_status(status));
}

namespace {

struct flock whole_lock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

}  // namespace

BridgeLock BridgeLock::acquire(const BridgePaths& paths) {
  paths.root.make_dirs(paths.dir);
  UniqueFd fd = paths.root.open_file(paths.lock(), O_RDWR | O_CREAT);
  struct flock lock = whole_lock(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      throw failure("another bridge serves this state root (it holds " + paths.lock().string() +
                    "); one bridge per state root");
    }
    throw failure(errno_text("cannot lock " + paths.lock().string(), errno));
  }
  return BridgeLock(std::move(fd));
}

bool bridge_running(const BridgePaths& paths) {
  UniqueFd fd(::open(paths.lock().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct flock lock = whole_lock(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0)
    throw failure(errno_text("cannot query the lock " + paths.lock().string(), errno));
  return lock.l_type != F_UNLCK;
}

StatusRead read_status(const BridgePaths& paths) {
  StatusRead read;
  read.running = bridge_running(paths);
  try {
    if (std::optional<std::string> text = read_file(paths.status())) read.status = parse_status(*text);
  } catch (const Error& e) {
    read.error = std::string(paths.status().string()) + ": " + e.what();
  }
  return read;
}

}  // namespace pelk::bridge
