/*
 * Appends the store's commands to the command table and gives standard error a 64 KiB buffer that
 * outlives the call.
 */
#include <cstdio>

#include "app.h"
#include "store_commands.h"

namespace pelk::cli {

void add_store_commands(std::vector<Command>& commands) {
  commands.push_back(list_command());
  add_session_commands(commands);
  commands.push_back(doctor_command());
}

void buffer_stderr() {
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
}

}  // namespace pelk::cli
