// Test support: a store in a fresh temporary directory and a way to seed perches in it.
#pragma once

#include <unistd.h>

#include <string>

#include "store/files.h"
#include "store/perch.h"
#include "support/store/test_support.h"

namespace pelk::testing {

// A perch directory below `pelkery` (`where` is e.g. "p" or "p/nested/p-w1") with inbox/, the
// given info.json text (none when empty) and, if asked, the ready marker.
inline fs::path seed_perch(const fs::path& pelkery, const std::string& where, const std::string& record,
                           bool ready = true) {
  fs::path dir = pelkery / where;
  make_dirs(dir / "inbox");
  if (!record.empty()) write_file_atomic(dir / "info.json", record);
  if (ready) touch_file(dir / "ready");
  return dir;
}

// A store whose state root, not made yet, lies in a scratch directory of its own.
class TempStore {
 public:
  Store store() const { return Store(StateRoot(root())); }
  // The scratch directory, for what a test keeps beside the state root.
  const fs::path& dir() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / ".qev"; }
  fs::path pelkery() const { return root() / "pelkery"; }

  // A perch directory below pelkery/, as seed_perch makes it.
  fs::path seed(const std::string& where, const std::string& record, bool ready = true) const {
    return seed_perch(pelkery(), where, record, ready);
  }

 private:
  ScratchDir dir_;
};

// A record in the usual key order.
inline std::string record(const std::string& id, const std::string& pid, const std::string& state = "listener",
                          const std::string& session = "s") {
  return R"({"pelk_id":")" + id + R"(","pid":)" + pid +
         R"(,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":")" + session + R"(","state":")" + state +
         R"("})";
}

inline std::string live_pid() { return std::to_string(::getpid()); }
inline constexpr const char* kDeadPid = "4294967295";

}  // namespace pelk::testing
