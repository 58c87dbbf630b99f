#include "app.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = pelk::cli::run_send_directly(argc, argv)) return *status;
  return pelk::cli::run(argc, argv);
}
