// Small builders of trace rows and savings records for the reports' tests,
// and a fixture with a project layer of its own (temporary state folder, a
// fresh session registry) and one project root with its sessions database.
//
// Thread-safety: test-only; one test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agents/sessions.h"
#include "projects/testing/helpers.h"
#include "reports/reports.h"

namespace zv::reports::testing {

// A time near the test's start, so that rows written through the trace are
// never pruned as old: the local midnight of today plus `sec` seconds.
SysTime at(int64_t sec);

TraceRec row(SysTime ts, std::string session, std::string tool, std::string kind,
             std::string file = "", int64_t from = 0, int64_t to = 0, int64_t outBytes = 400);
SavedRecord saving(SysTime ts, std::string sender, std::string tool, int64_t tokens = 50,
                   std::string query = "q");

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A hook session of the host type with that host id (its code).
  std::string session(const std::string& hostID, const std::string& type = "claude-code");

  projects::testing::ProjectsEnv env_;
  std::string root_;
  SessionsDBPtr sdb_;
};

}  // namespace zv::reports::testing
