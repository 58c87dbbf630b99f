/*
 * Tries the direct send first; without a status from it, run() takes over.
 */
#include "cli/app.h"
#include "cli/context.h"

int main(int argc, char** argv) {
  pelk::cli::Context context(pelk::Environment::of_process());
  if (std::optional<int> status = pelk::cli::run_send_directly(context, argc, argv)) return *status;
  return pelk::cli::run(context, argc, argv);
}
