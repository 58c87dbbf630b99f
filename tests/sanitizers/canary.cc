// Does on purpose what the sanitizers must catch, so that a sanitizer run whose leak checking or
// undefined-behaviour checking is off, or does not work on this machine, fails instead of passing.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Kept out of reach of the optimiser, which could otherwise drop the faults.
volatile int sink;

void leak() {
  int* lost = new int[16];
  sink = lost[0] = 1;
  lost = nullptr;
}

void overflow() {
  volatile int big = 0x7fffffff;
  sink = big + 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "leak") {
    leak();
  } else if (what == "overflow") {
    overflow();
  } else {
    std::fprintf(stderr, "usage: %s leak|overflow\n", argv[0]);
    return 2;
  }
  return 0;
}
