// A dashboard session for route tests: the dashboard port the session guard
// checks, a fresh session table and one signed-in session's cookie; and the
// undoing of it, with the project list emptied.
//
// Thread-safety: call from the test's thread in set-up and tear-down only.
#pragma once

#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "web/guards.h"

namespace zv::vcs::testing {

// Starts the session and answers its cookie ("name=value"), "" on failure.
inline std::string startDashboardSession() {
  web::setDashboardPort("8766");
  web::resetWebSessionsForTest();
  web::TestResponse w;
  if (!web::setWebSession(w)) return "";
  std::string c = w.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// Ends the session table and the port, and empties the project list.
inline void endDashboardSession() {
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  web::resetWebSessionsForTest();
  web::setDashboardPort("");
}

}  // namespace zv::vcs::testing
