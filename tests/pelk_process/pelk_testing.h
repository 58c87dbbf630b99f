// What the process tests add to the shared scratch home: perches seeded straight into its store.
// What a directory tree holds, to compare before and after, comes from testkit/tree.h.
#pragma once

#include <string>

#include "support/scratch_home.h"
#include "support/store/store_testing.h"
#include "testkit/tree.h"

namespace pelk::testing {

// A scratch home whose store a test seeds before it runs pelk there.
class PelkHome : public ScratchHome {
 public:
  PelkHome() : ScratchHome("pelk_process") {}
  fs::path seed(const std::string& where, const std::string& record, bool ready = true) const {
    return seed_perch(pelkery(), where, record, ready);
  }
};

}  // namespace pelk::testing
