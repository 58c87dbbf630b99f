#include <cstdio>

#include "app.h"
#include "store_commands.h"

namespace pelk::cli {

void add_store_commands(CLI::App& app) {
  add_list_command(app);
  add_session_commands(app);
  add_doctor_command(app);
}

void buffer_stderr() {
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
}

}  // namespace pelk::cli
