// One libFuzzer executable per target; PELK_FUZZ_TARGET names it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Looked up once, on the first input. Of what the check throws, only Violation is caught here;
  // the abort() after it is what libFuzzer records as a crash.
  static const pelk::fuzz::Target& target = pelk::fuzz::target(PELK_FUZZ_TARGET);
  try {
    target.check(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const pelk::fuzz::Violation& v) {
    std::fprintf(stderr, "property violated in %s: %s\n", target.name, v.what());
    std::abort();
  }
  return 0;
}
