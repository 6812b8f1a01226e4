// Agents' project requests: agents may not change the project list
// themselves, they ask and the person decides.
//
// An agent files a request to add, rename or move a project (POST
// /api/project-requests); it is validated exactly as the project-management
// operation it asks for (manage.h), deduplicated against the waiting requests
// and refused beyond 50 waiting. The person approves or rejects it with a
// dashboard session (POST /api/project-requests/{id}/approve|reject); an
// approved request is carried out in process by the project-management
// handlers with the body the dashboard would have posted. The outcome is
// stored on the request, written to the project's timeline and told once at
// the head of the asking agent's next prompt memory. Removing a project is
// never requested: it stays the person's own act.
//
// Lifecycle: pending → approved | rejected | failed (the person decided) or
// expired (24 hours without a decision: `decided` = `expires`). A decided
// request is forgotten 7 days after its decision. While an approval runs the
// request stays pending and in flight: it neither expires nor can be decided
// twice. The in-flight set is not stored.
//
// Persistence: every known request, newest first, as one JSON array in
// "zorvane.project-requests.json" of the state folder (mode 0600, indented by
// one blank), written atomically after each change. The state folder is never
// created here: when it is missing nothing is saved and memory stays
// authoritative. A file that does not decode is ignored and replaced by the
// next save.
//
// Time: filing, deciding and listing take "now" from the store's clock; the
// sweep, the alert list and the prompt line take it as a parameter. Stored
// times are local RFC 3339 with up to nine fraction digits and the offset.
//
// Layering: this area does not include the web area. What the handlers need
// of it (the caller's codename, the session bound to the call, the dashboard
// session check) comes through ProjectRequestServices, installed at start.
//
// Thread-safety: a ProjectRequests store is safe from any thread. One mutex
// guards its map, its in-flight set and its file; approvals run with it
// released, the timeline write and the alert-cache drop come after it is
// released, and the service look-ups run before it is taken.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "projects/folders.h"
#include "projects/sysevents.h"

namespace zv {
struct HttpResponse;
}
namespace zv::web {
class Request;
class Response;
}  // namespace zv::web

namespace zv::projects {

// One request. JSON keys in field order; those marked "omitted when empty"
// are left out when empty (Decided when absent, Notified when false).
struct ProjectRequest {
  std::string ID;                  // "id": "pr_" + 12 lower-case hex digits
  std::string Op;                  // "op": add | rename | move
  std::string Project;             // "project", omitted when empty
  std::string ProjectName;         // "project_name", omitted when empty
  std::string Name;                // "name", omitted when empty
  std::string Path;                // "path", omitted when empty
  std::string OldPath;             // "old_path", omitted when empty
  std::string Agent;               // "agent"
  std::string Session;             // "session", omitted when empty
  std::string Reason;              // "reason", omitted when empty
  std::string Status;              // "status": pending | approved | rejected | failed | expired
  SysTime Created{};               // "created"
  SysTime Expires{};               // "expires"
  std::optional<SysTime> Decided;  // "decided", omitted when absent
  std::string Result;              // "result", omitted when empty
  std::string Error;               // "error", omitted when empty
  std::string ResultProject;       // "result_project", omitted when empty
  bool Notified = false;           // "notified", omitted when false
};
Json projectRequestToJson(const ProjectRequest& pr);
// Members matched ignoring case; a time that does not parse is left zero.
ProjectRequest projectRequestFromJson(const Json& v);

inline constexpr const char* kProjectRequestsFile = "zorvane.project-requests.json";
inline constexpr size_t kPRMaxPending = 50;
inline constexpr std::chrono::hours kPRExpiry{24};
inline constexpr std::chrono::seconds kPRRetention{604800};
inline constexpr size_t kPRReasonMax = 500;
// The answer to any method or path shape the routes do not serve (405).
inline constexpr std::string_view kPRUsageText =
    "POST /api/project-requests {op, project?, name?, path?, agent, reason} | GET [/{id}] | "
    "POST /{id}/approve|reject (the person)";

// What the handlers use of the layers above; installed at start. Empty
// members keep their least forms.
struct ProjectRequestServices {
  // The caller's codename (query, body, header). Least form:
  // resolveAgentFromRequest.
  std::function<std::string(web::Request&)> resolveAgent;
  // The agent session code that the REST identity step bound to the call.
  // Least form: none.
  std::function<std::string(const web::Request&)> boundSession;
  // The dashboard session check: true to go on, else it has answered (401).
  // Least form: no session is valid, 401 {"error":"unauthorized"}.
  std::function<bool(web::Response&, const web::Request&)> requireWebAuth;
  // The name an agent session declared for itself. Least form: "".
  std::function<std::string(const std::string& session)> claimDeclaredName;
  // Drops the dashboard's alert cache. Least form: nothing.
  std::function<void()> alertsInvalidate;
};

// What an approved request's operation answered: HTTP status and body.
struct PRExecResult {
  int status = 200;
  std::string body;
};

// The operation of an approved request, as the dashboard would post it, handed
// straight to the project-management handler (no routing, no guards).
PRExecResult prExecuteDefault(const ProjectRequest& pr);

// "pr_" + 12 lower-case hex digits of 6 random bytes.
std::string prNewID();
// Controls below U+0020 and U+007F become blanks, white-space runs one blank,
// trimmed, cut to 500 characters.
std::string prCleanReason(std::string_view s);
// The registered project with exactly that id, else the first whose trimmed
// name equals the trimmed text ignoring case; none for a blank text.
std::optional<AppProject> prResolveProject(std::string_view text);
// Whether two requests ask for the same change (same op; adds: the same
// place; moves: the same project and place; renames: the same project and
// exactly the same name).
bool prSame(const ProjectRequest& a, const ProjectRequest& b);
// The operation text of a request: add the project "N" (P) | rename "A" to
// "B" | move "A" to P.
std::string prOperationText(const ProjectRequest& pr);
// Validates a filing exactly as the operation it asks for would be: the new
// request (op, project, name, path, old path, cleaned reason) or the refusal.
struct PRValidated {
  std::optional<ProjectRequest> request;
  std::optional<PMRefusal> refusal;
};
PRValidated prValidate(std::string_view op, std::string_view project, std::string_view name,
                       std::string_view path, std::string_view reason);

// The store of requests: one map, one in-flight set, one file.
class ProjectRequests {
 public:
  struct Options {
    // The requests file; empty saves nothing. Default: the state file.
    std::function<std::string()> filePath;
    // Carries out an approved request. Default: prExecuteDefault.
    std::function<PRExecResult(const ProjectRequest&)> execute;
    // "now" for filing and deciding. Default: the system clock.
    std::function<SysTime()> clock;
  };
  ProjectRequests();
  explicit ProjectRequests(Options o);
  ProjectRequests(const ProjectRequests&) = delete;
  ProjectRequests& operator=(const ProjectRequests&) = delete;

  void setServices(ProjectRequestServices s);

  // The routes below "/api/project-requests": rest is what follows it.
  void route(web::Response& w, web::Request& r, std::string_view rest);
  void create(HttpResponse& w, web::Request& r);
  void list(HttpResponse& w, const web::Request& r);
  void get(HttpResponse& w, const std::string& id);
  void decide(HttpResponse& w, const std::string& id, bool approve);

  // One "warn" alert per pending request (key "<project id>|project_request|<id>").
  std::vector<Alert> alerts(SysTime now);
  // The outcomes not yet told to the session (or to the agent of its declared
  // name): all marked notified, the first two named; "" when none.
  std::string promptLine(std::string_view agent, SysTime now);

  // Every known request in stored order (after a sweep at now).
  std::vector<ProjectRequest> snapshot(SysTime now);

  // Drops the dashboard's alert cache through the installed services.
  void alertsInvalidate() const;

 private:
  void loadLocked();
  void saveLocked();
  std::vector<ProjectRequest> sortedLocked() const;
  bool sweepLocked(SysTime now);
  ProjectRequestServices services() const;
  std::string sessionOf(const web::Request& r, const ProjectRequestServices& svc) const;
  void emit(bool approved, const ProjectRequest& pr);
  SysTime now() const;

  Options opts_;
  mutable std::mutex svcMu_;
  ProjectRequestServices svc_;
  std::mutex mu_;  // prMu
  std::map<std::string, ProjectRequest> requests_;
  bool loaded_ = false;
  std::set<std::string> inFlight_;
};

// The run's store (the state file, the default operation, the system clock),
// kept in the run's services object, and its operations.
ProjectRequests& projectRequestStore();
void setProjectRequestServices(ProjectRequestServices s);
// Drops the dashboard's alert cache (the installed alertsInvalidate; nothing
// in the least form).
void alertsInvalidate();
void routeProjectRequests(web::Response& w, web::Request& r, std::string_view rest);
std::vector<Alert> projectRequestAlerts(SysTime now);
// The prompt memory's head line for the caller's agent value (a session code).
std::string projectRequestPromptLine(std::string_view agent);

// The replaceable alert source of project requests that the dashboard's alert
// computation reads (none until the run's wiring installs it).
using ProjectRequestAlertSource = std::function<std::vector<Alert>(SysTime now)>;
void setProjectRequestAlertSource(ProjectRequestAlertSource fn);
ProjectRequestAlertSource projectRequestAlertSource();

}  // namespace zv::projects
