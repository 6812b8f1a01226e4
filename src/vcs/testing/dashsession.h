// A dashboard session for route tests: the dashboard port the session guard
// checks and one signed-in session's cookie; and the undoing of it, with the
// project list emptied. The session table is the installed services
// object's (projects/services.h): a fixture that holds one of its own starts
// with no other session.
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
  web::TestResponse w;
  if (!web::setWebSession(w)) return "";
  std::string c = w.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// Ends the port and empties the project list.
inline void endDashboardSession() {
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  web::setDashboardPort("");
}

}  // namespace zv::vcs::testing
