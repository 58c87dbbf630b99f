// native_pelk: the end-to-end suite of pelk. The cases register themselves; the runner
// orders them by name.
#include "harness.h"

int main(int argc, char** argv) {
  return harness::run(argc, argv, harness::registered_tests(), {.keep_home_variable = "NATIVE_PELK_KEEP_HOME"});
}
