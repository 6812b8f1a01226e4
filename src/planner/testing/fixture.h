// The planner tests' project: a project layer of its own (temporary state
// folder, fresh services), one project with its open databases, a
// signed-in person, the planner's clock at a fixed instant the test moves,
// and builders for agent sessions, trace rows and tasks.
//
// Thread-safety: test-only; one test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/sessions.h"
#include "planner/links.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "tasks/task.h"

namespace zv::planner::testing {

// 2024-05-02 plus the given hours, minutes and seconds of UTC time.
SysTime utcAt(int h, int m = 0, int s = 0);

// A link of the session to the task (no task: an unbound record).
plannerLiveLink linkOf(const std::string& session, const std::string& taskID,
                       const std::string& how = "", SysTime at = {}, int64_t tries = 0);

class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A session in the registry (status active, started at start).
  AgentSession addSession(const std::string& code, const std::string& name,
                          const std::string& parent = "", const std::string& declared = "",
                          SysTime start = {});
  void updateSession(const std::string& code, const std::function<void(AgentSession&)>& fn);
  // One traced tool call of the session (or of its sub-agent).
  void trace(const std::string& session, SysTime ts, const std::string& sub = "",
             const std::string& outcome = "ok");
  // A personal task of the signed-in person.
  tasks::Task mine(const std::string& key, const std::string& title,
                   const std::string& status = "open");
  tasks::Task got(const std::string& ref);
  // The timeline's events of a kind and action, oldest first.
  std::vector<projects::Event> events(const std::string& action = "");
  void writeSettings(const std::string& json);

  projects::testing::ProjectsEnv env_;
  std::string root_;
  SessionsDBPtr sdb_;
  SysTime now_ = utcAt(10);
  std::string me_ = "me@x.io";
};

}  // namespace zv::planner::testing
