// Points "ProgramData", HOME and the XDG folders of the whole web test binary
// at a temporary folder, so that no test reads or writes the real state folder
// or project list (the project list keeps the path it first used).
#include <gtest/gtest.h>

#include <memory>

#include "base/testing/state_env.h"

namespace {

class WebStateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { env_ = std::make_unique<zv::testing::StateEnv>(); }
  void TearDown() override { env_.reset(); }

 private:
  std::unique_ptr<zv::testing::StateEnv> env_;
};

[[maybe_unused]] ::testing::Environment* const kWebStateEnv =
    ::testing::AddGlobalTestEnvironment(new WebStateEnvironment);

}  // namespace
