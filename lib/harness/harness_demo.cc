// One case of each kind of outcome, for harness_test to run end to end as a real program.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "harness/harness.h"

HARNESS_TEST(pass) {}

HARNESS_TEST(fail) { harness::fail("expected 1, got 2\nin the second line"); }

HARNESS_TEST(throw_runtime_error) { throw std::runtime_error("runtime trouble"); }

HARNESS_TEST(throw_int) { throw 42; }

// Ignores cancellation: the runner must give up on it and still end the program.
HARNESS_TEST(hang) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

HARNESS_TEST(sleep) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

int main(int argc, char** argv) { return harness::run(argc, argv, harness::registered_tests()); }
