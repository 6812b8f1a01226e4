// A temporary folder for one test, removed with everything in it at the end
// (the shared test folder of base, with file() naming a file in it).
//
// Thread-safety: one owner.
#pragma once

#include <string>

#include "base/testing/state_env.h"

namespace zv::kv::testing {

class TempDir : public zv::testing::TempDir {
 public:
  std::string file(const std::string& name) const { return sub(name); }
};

}  // namespace zv::kv::testing
