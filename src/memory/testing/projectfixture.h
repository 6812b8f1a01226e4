// A test fixture for the memory stores: a temporary machine (state folders
// under a temporary folder, see ProjectsEnv) with one project folder "proj"
// whose sessions database is open in the registry. Tests derive from it and
// add their own helpers over sdb_.
//
// Thread-safety: one fixture per test, used from the test's thread; the
// sessions database itself may be used from any thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::memory::testing {

class ProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.makeRoot("proj");
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  projects::testing::ProjectsEnv env_;
  std::string root_;
  projects::SessionsDBPtr sdb_;
};

}  // namespace zv::memory::testing
