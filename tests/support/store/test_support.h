// Helpers shared by the store's unit tests.
#pragma once

#include <filesystem>
#include <string>

#include "testkit/scratch_dir.h"

namespace pelk::testing {

// A fresh scratch directory, removed with its content at the end of the test.
class ScratchDir : public testkit::ScratchDir {
 public:
  ScratchDir() : testkit::ScratchDir("pelk_store_test") {}
};

}  // namespace pelk::testing
