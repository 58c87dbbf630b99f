// Makes a perch's inbox hold `count` new messages and nothing else, for a benchmark's run that
// reads them: its inbox/, claimed/ and read/ are emptied (read/ is left there, empty) and its read
// cursor removed, then each message is delivered by the store call that `pelk deliver` makes,
// under a name of its own. So every run meets the perch as a reader does once it has read before,
// and no rename of it replaces a file.
//
//   fresh_inbox <state root> <perch id> <count> [body bytes]      (default body: 40 bytes)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/files.h"
#include "store/inbox.h"
#include "store/perch.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: fresh_inbox <state root> <perch id> <count> [body bytes]\n", stderr);
    return 2;
  }
  const long count = std::atol(argv[3]);
  const long body_bytes = argc > 4 ? std::atol(argv[4]) : 40;
  try {
    const pelk::Store store{pelk::StateRoot(argv[1])};
    const std::optional<pelk::Perch> perch = store.find(argv[2]);
    if (!perch) throw std::runtime_error(std::string("no perch ") + argv[2]);
    for (const std::filesystem::path& dir : {perch->paths.inbox(), perch->paths.claimed(), perch->paths.read()}) {
      std::filesystem::remove_all(dir);
    }
    std::filesystem::create_directory(perch->paths.read());
    std::filesystem::remove(perch->paths.dir / "read.cursor");
    const pelk::Inbox inbox(perch->paths);
    for (long i = 0; i < count; ++i) {
      std::string body = "message " + std::to_string(i) + " ";
      body.resize(static_cast<std::size_t>(std::max(body_bytes - 1, 1L)), 'x');
      body += '\n';
      inbox.deliver(pelk::MessageHeader{"bench", pelk::utc_now_rfc3339()}, body, false);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fresh_inbox: %s\n", e.what());
    return 1;
  }
}
