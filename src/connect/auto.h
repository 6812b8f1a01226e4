// The automatic connect and the connect REST routes.
//
// The daemon keeps the AI tools' configuration current by itself: at every
// start it re-applies every recorded installation, then refreshes every
// project's agents' block and, when the person allowed it (the mode file
// <state folder>/zorvane.connect.json says so), connects at user scope every
// tool that is installed or used but not connected or out of date. The same
// check runs for one project whenever a project is opened. The automatic
// connect never touches a project-scope installation and never removes.
//
// The mode is "on", "off" or "ask" (no choice recorded yet); only "on" lets
// connectAutoRun connect anything.
//
// The REST routes (/api/connect, /api/connect/..., /api/project/{id}/connect)
// answer the status with hook badges, the tools seen in a project, the
// history, and connect or remove runs. Project-scope writes are made only
// into registered projects; nothing is written while the home folder is not
// the person's (connectHomeUsable).
//
// Thread-safety: the mode lock serialises reading and writing the mode file;
// the automatic-run lock serialises whole runs and guards the process state
// (roots examined, failed tools, the home-problem flag), which lives in the
// run's services object. A run takes the engine's connect lock and the
// history lock inside the run lock, never the other way round. The seams are
// read under their own lock and copied.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "base/userhome.h"
#include "connect/detect.h"
#include "connect/engine.h"
#include "connect/status.h"
#include "web/request.h"

namespace zv::connect {

inline constexpr std::chrono::seconds kConnectAutoRootEvery{300};
inline constexpr std::chrono::seconds kConnectAutoRetryAfter{3600};
inline constexpr std::chrono::seconds kConnectStaleAfter{604800};
inline constexpr size_t kConnectAutoBodyMax = 16384;
inline constexpr size_t kConnectBodyMax = 65536;

// The replaceable inputs of the automatic connect and the routes; an empty
// member takes its default. Only tests replace them (connect/testing/auto.h).
struct ConnectAutoSeams {
  std::function<std::string()> modePath;  // default <stateDir()>/zorvane.connect.json
  std::function<PickedHome()> pickHome;   // default userHomePicked()
  std::function<connectEnv()> daemonEnv;  // default connectDaemonEnv()
  std::function<SysTime()> clock;         // default the system clock
  std::chrono::milliseconds startDelay{3000};
};
// Forgets the process state (roots examined, failed tools, home flag).
void connectAutoResetState();

std::string connectAutoModePath();
std::string connectAutoState();  // "on", "off" or "ask"
Status connectAutoSet(bool allowed);

// A connectEnv for the person's home, with the daemon's seen data, project
// list and event emitter.
connectEnv connectDaemonEnvBuilt();
// The environment the routes and the automatic connect use (the seam, else
// connectDaemonEnvBuilt).
connectEnv connectDaemonEnv();

// The empty text when the home folder is the person's, else the reason.
std::string connectHomeUsable(const connectEnv& env);

// Which project a request means: the given project id, else the query's
// `project`; else the given root, else the query's `root`, else "".
std::pair<std::string, bool> connectRootOf(const web::Request& r, const std::string& projectID,
                                           const std::string& root);
// The registered project whose root key is the root's, if any (its path).
std::optional<std::string> connectRegisteredRoot(const std::string& root);

std::vector<connectResult> connectAutoRun(const std::vector<std::string>& roots, bool forced,
                                          const connectEnv& env);
std::vector<std::string> connectAutoRoots(const connectEnv& env);
void connectAutoStart(std::stop_token tok);
void connectAutoProject(const std::string& root, bool forced);
void connectAutoRoute(web::Response& w, web::Request& r, const std::string& projectID,
                      const connectEnv& env);

std::map<std::string, SysTime> connectProjectHooks(const std::string& root, SysTime now);
std::string connectBadge(const std::string& provider, const std::string& status,
                         std::optional<SysTime> lastHook, SysTime now);
void connectDecorate(connectStatusAll& st, const std::string& root, SysTime now);

void routeConnect(web::Response& w, web::Request& r, std::string_view rest,
                  const std::string& projectID);

// The routes' handler and the project opening's automatic connect.
Status installConnectRoutes();

}  // namespace zv::connect
