// pelk-bridge: the bridge's program, run by `pelk bridge` (src/cli/cmd_bridge.cc) with the state
// root and the settings it built, which come on a descriptor in the form of bridge.json, and
// --prepare for an administrator's run.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <nats/nats.h>

#include "bridge/bridge.h"
#include "bridge/settings.h"
#include "store/error.h"
#include "store/files.h"

int main(int argc, char** argv) {
  int fd = -1;
  const bool prepare = argc == 6 && std::string_view(argv[5]) == "--prepare";
  if ((argc != 5 && !prepare) || std::string_view(argv[1]) != "--state-root" ||
      std::string_view(argv[3]) != "--settings-fd" ||
      std::from_chars(argv[4], argv[4] + std::string_view(argv[4]).size(), fd).ec != std::errc() || fd < 0) {
    std::fputs("pelk-bridge is started by `pelk bridge`; run that instead (pelk bridge --help)\n", stderr);
    return 2;
  }
  try {
    // The descriptor is a memfd, a regular file.
    const std::optional<std::string> text = pelk::read_file("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (!text) throw pelk::failure("no settings on descriptor " + std::to_string(fd));
    const pelk::bridge::Settings settings = pelk::bridge::parse_settings(*text, "the settings from pelk bridge");
    pelk::bridge::check_settings(settings);
    const int status = pelk::bridge::run_bridge(pelk::Store(pelk::StateRoot(argv[2])), settings, prepare);
    nats_Close();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelk bridge: %s\n", e.what());
    return 1;
  }
}
