// bridge: carries messages between machines over NATS JetStream. The bridge links the NATS client,
// which pelk, a static program for the sake of its start-up time, cannot: the command builds the
// settings here and runs the program pelk-bridge with them, in this process (exec).
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bridge/settings.h"
#include "cli/app.h"
#include "store/error.h"
#include "store/files.h"
#include "store/state_root.h"

#ifndef PELK_BRIDGE_RELATIVE
#define PELK_BRIDGE_RELATIVE "../libexec/pelk/pelk-bridge"
#endif

namespace pelk::cli {

namespace {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// pelk-bridge beside this pelk (the build tree), else where the install puts it.
fs::path bridge_program() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw failure("cannot find pelk's own program: " + error.message());
  for (const fs::path& candidate : {self.parent_path() / "pelk-bridge", self.parent_path() / PELK_BRIDGE_RELATIVE}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
  }
  throw failure("the bridge program pelk-bridge is not installed beside " + self.string() +
                " (pelk was built without libnats; install libnats-dev and build again)");
}

void bridge(Context& context, const Line& line) {
  bridge::SettingsOverrides overrides;
  overrides.servers = line.values("--server");
  overrides.machine = line.value("--machine");
  if (auto creds = line.value("--creds")) overrides.creds = *creds;
  if (auto ca = line.value("--tls-ca")) overrides.tls_ca = *ca;
  const StateRoot& root = context.store().root();
  const bridge::Settings settings = bridge::resolve_settings(root, overrides, host_name());
  for (const auto& file : {settings.creds, settings.tls_ca}) {
    if (file && ::access(file->c_str(), R_OK) != 0) throw failure(errno_text("cannot read " + file->string(), errno));
  }
  const fs::path program = bridge_program();
  // The settings go through a file of their own rather than the command line, where a server URL's
  // password would show in ps.
  UniqueFd settings_fd(::memfd_create("pelk-bridge-settings", 0));
  if (settings_fd.get() < 0) throw failure(errno_text("memfd_create", errno));
  write_all(settings_fd.get(), bridge::encode_settings(settings), "the bridge's settings");
  ::lseek(settings_fd.get(), 0, SEEK_SET);
  const std::string fd_text = std::to_string(settings_fd.get());
  const std::string root_path = root.path().string();
  const char* argv[] = {"pelk-bridge",   "--state-root",  root_path.c_str(),
                        "--settings-fd", fd_text.c_str(), line.flag("--prepare") ? "--prepare" : nullptr,
                        nullptr};
  ::execv(program.c_str(), const_cast<char* const*>(argv));
  throw failure(errno_text("cannot run " + program.string(), errno));
}

}  // namespace

void add_bridge_commands(std::vector<Command>& commands) {
  commands.push_back(
      {.name = "bridge",
       .summary = "Carry messages to and from perches on other machines over NATS JetStream (runs until stopped)",
       .options =
           {{.name = "--server",
             .value_name = "URL",
             .help = "A NATS server (repeatable; default nats://127.0.0.1:4222)"},
            {.name = "--machine", .value_name = "NAME", .help = "This machine's name (default: the host's name)"},
            {.name = "--creds",
             .value_name = "FILE",
             .help = "NATS credentials file (user JWT and seed); sent over TLS only"},
            {.name = "--tls-ca", .value_name = "FILE", .help = "CA certificates to verify the servers with (TLS)"},
            {.name = "--prepare",
             .help = "Make or bring up to date the server's stream, this machine's consumer and the presence "
                     "bucket, then stop (an administrator's run)"}},
       .footer = "Settings also come from bridge.json below the state root; an option given here replaces its key.\n"
                 "Messages for <perch>@<machine> wait in outbox/ until the bridge has published them. Stops on\n"
                 "SIGINT or SIGTERM; docs/bridge.md tells the set-up.",
       .run = bridge});
}

}  // namespace pelk::cli
