// Small builders shared by the task tests: a task with a key, a time at a
// given offset, and a project whose databases are open in a temporary state
// folder.
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/timefmt.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "tasks/task.h"

namespace zv::tasks::testing {

// 2024-05-02T10:00:00 plus `ns` nanoseconds, at `offset` seconds east.
inline OffsetTime at(int64_t ns = 0, int offset = 0) {
  return OffsetTime{fromUnixSeconds(1714644000) + std::chrono::nanoseconds(ns), offset};
}

// The people of the team project the route tests set up.
inline constexpr const char* kOwner = "own@x.io";
inline constexpr const char* kAdmin = "adm@x.io";
inline constexpr const char* kAnn = "ann@x.io";
inline constexpr const char* kBob = "bob@x.io";

inline Task task(std::string key, std::string id = "") {
  Task t;
  t.ID = id.empty() ? "tk_" + key : std::move(id);
  t.Key = std::move(key);
  t.Title = "Task " + t.Key;
  t.Status = "open";
  t.Source = "zorvane";
  return t;
}

class StoreFixture : public ::testing::Test {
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

}  // namespace zv::tasks::testing
