// Test fixture of the agents area: a project layer of its own (temporary state
// folder, a fresh session registry), one project root with its open sessions
// database, and the store dump through the real lmdb-utils.
//
// Thread-safety: test-only; one test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agents/sessions.h"
#include "projects/dbs.h"
#include "projects/testing/helpers.h"

namespace zv::agents::testing {

// Waits (at most d) until no background task of the session hook handler
// (ingest, finish, planner end, session report, trace flush) runs in the
// current task group; false when one still runs.
bool waitHookTasks(std::chrono::milliseconds d);

class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // `mdb_dump -p -s <bucket>` of the root's sessions.db ("" when it fails).
  std::string dump(const std::string& bucket) const;
  // Puts one raw value into a bucket of sessions.db.
  void put(const std::string& bucket, const std::string& key, const std::string& value);
  // The raw stored value, or "" when absent.
  std::string stored(const std::string& bucket, const std::string& key);

  projects::testing::ProjectsEnv env_;
  std::string root_;
  SessionsDBPtr sdb_;
  SysTime now_ = fromUnixSeconds(1767000000);  // a fixed instant
};

}  // namespace zv::agents::testing
