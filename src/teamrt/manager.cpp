/*
 * Serves the manager's summary and connections routes and keeps the planning source, which names
 * where a team project's tasks are planned. Connection requests pass one access check, are split
 * into path segments and then forwarded to the team's company hub, whose answers are reshaped for
 * the app. The hub's mapping decides the planning source: saving a mapping, or an admin opening
 * the overview, carries it into the local settings through setManagerPlanning. That function
 * stores first, then publishes to the team and records a timeline event. installManagerView has to
 * run before the tasks area's router can reach these handlers.
 */
#include "teamrt/manager.h"

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/http_iface.h"
#include "base/seam.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/managermeta.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "team/managermeta.h"
#include "team/runtime.h"
#include "teamrt/assigned.h"
#include "teamrt/managermembers.h"
#include "teamrt/memberexport.h"
#include "teamrt/registry.h"
#include "teamrt/managerci.h"
#include "teamrt/manageroverview.h"
#include "teamrt/state.h"
#include "teamrt/teamapi.h"

namespace zv::teamrt {

namespace {

// 64 << 10 is 65,536 bytes, the limit passed when reading the body of a mapping PUT or an action
// POST.
constexpr size_t kConnBodyLimit = 64u << 10;
constexpr std::string_view kAdminOnly = "The Manager is for the team owner and admins.";

// A type of its own, because the services keep state by type: state<ReportDaysSeam>() finds the
// same seam in the setter and in both readers.
struct ReportDaysSeam {
  Seam<ManagerReportDays> seam;
};

std::string lowerTrimmed(std::string_view s) {
  return asciiLower(trimSpace(s));
}

// The publish outcome keys of a mapping change; none when nothing changed.
void addOutcome(Json& j, const projects::TeamShareResult& r) {
  // Three outcomes: shared gives only "shared": true, a reason gives "shared": false with the
  // queue details, and neither adds no key at all. The last is what setManagerPlanning returns for
  // an unchanged source, so a client can tell "nothing to publish" from "not published yet".
  if (r.shared) {
    j["shared"] = true;
  } else if (!r.reason.empty()) {
    j["shared"] = false;
    j["queued"] = r.queued;
    j["queued_reason"] = r.reason;
    if (!r.message.empty()) j["queued_message"] = r.message;
  }
}

// The answer as JSON, null when it is not JSON.
Json asJSON(std::string_view body) {
  // The third argument turns exceptions off, so bad text comes back as a discarded value, which
  // becomes null before it can end up in an answer.
  Json j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

}  // namespace

// ---- Planning source ----------------------------------------------------------

projects::TeamShareResult setManagerPlanning(const tasks::ManagerCtx& c, std::string_view source) {
  std::string src = lowerTrimmed(source);
  if (src.empty()) src = brand::kSlug;
  // Declared outside the locked block so that the publish below sends the very object that was
  // stored.
  nlohmann::ordered_json settings;
  {
    // The lock covers reading the old value, comparing and writing. Without it two requests could
    // both see the old source and both store and announce a change.
    std::lock_guard lk(team::managerMetaMu());
    // The stored value as it is ("" counts as "zorvane"), byte for byte.
    Json stored;
    std::string was;
    if (projects::getManagerMeta(c.sdb, "settings", stored) && stored.is_object())
      if (auto it = stored.find("planning"); it != stored.end() && it->is_string())
        was = it->get<std::string>();
    // Only the stored side goes uncleaned into the comparison. A stored "" with the source
    // "zorvane" counts as equal and returns here, while a stored "Jira" differs from "jira" and is
    // written again.
    if ((was.empty() ? std::string(brand::kSlug) : was) == src) return {};
    // The built-in source is stored by leaving the key out; the read above then gives "" and maps
    // it back to the slug. The settings object is built anew, so keys of the old one do not carry
    // over.
    if (src != brand::kSlug) settings["planning"] = src;
    settings["updated_at"] = formatRFC3339NanoUTC(team::teamWallNow());
    if (!c.me.empty()) settings["updated_by"] = c.me;
    // A failed store ends here, before publishing, so the team is not told of a source this
    // machine did not keep. The caller gets the same empty result as for an unchanged source.
    if (!projects::putManagerMeta(c.sdb, "settings", settings).isOk()) return {};
  }
  projects::TeamShareResult r = projects::publishTeamEvent(c.root, "manager_settings", settings);
  projects::Event ev;
  ev.Agent = std::string(brand::kName);
  ev.Kind = "manager";
  ev.Action = "changed";
  ev.ObjectID = "settings";
  ev.Summary = "planning source: " + src;
  projects::emitEvent(c.root, ev);
  return r;
}

// Swaps all three functions in one step; a reader that already holds the earlier set finishes with
// it.
void setManagerReportDays(ManagerReportDays d) {
  projects::services().state<ReportDaysSeam>().seam.set(std::move(d));
}

std::vector<Json> managerReports(const projects::SessionsDBPtr& sdb) {
  // The shared pointer keeps this set of functions alive for the whole call, even if another
  // thread installs a new one meanwhile.
  std::shared_ptr<const ManagerReportDays> days =
      projects::services().state<ReportDaysSeam>().seam.ref();
  return days->list ? days->list(sdb) : std::vector<Json>{};
}

// ---- Summary --------------------------------------------------------------------

void apiManagerSummary(web::Response& w, web::Request&, const std::string& project) {
  // With true the context itself demands an admin. When it comes back empty the refusal has
  // already been written to w, so the handler must return without writing again.
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, true);
  if (!c) return;
  std::shared_ptr<const ManagerReportDays> days =
      projects::services().state<ReportDaysSeam>().seam.ref();
  Json j{{"ok", true},
         {"team_id", c->teamID},
         {"team_name", c->team.name},
         {"project_id", c->projectID},
         {"project_name", c->team.projects.empty() ? "" : c->team.projects.front().name},
         {"role", c->role},
         {"me", c->me},
         {"admin", c->admin}};
  // No restriction is sent as null rather than as an empty list.
  j["allowed_domains"] =
      c->team.allowedDomains.empty() ? Json(nullptr) : Json(c->team.allowedDomains);
  j["planning_source"] = tasks::managerPlanningFor(c->sdb);
  j["on_hub"] = isCompanyHubTeam(c->teamID);
  // Each function may be unset by itself, and calling an empty std::function throws, so each is
  // tested before use.
  j["reports_last_generated"] = days->last ? days->last(c->sdb) : "";
  j["reports_next_from"] = days->from ? days->from(c->sdb, team::teamWallNow()) : "";
  j["task_source"] = tasks::managerTaskSource(c->sdb);
  j["ai_summary"] = {
      {"available", false},
      {"reason", "not in this version: the standups are built without AI, from the timeline only"}};
  writeJSON(w, j);
}

// ---- Connections ----------------------------------------------------------------

std::string connPath(std::string_view teamID, std::string_view projectID, std::string_view suffix) {
  // For example "t1", "tp1" and "/sync" give "/api/teams/t1/projects/tp1/connectors/sync". The
  // suffix is added unescaped, so it brings its own slash and must be a fixed word.
  return "/api/teams/" + escapePathSegment(teamID) + "/projects/" + escapePathSegment(projectID) +
         "/connectors" + std::string(suffix);
}

// {"planning_source": "tracker", "tracker": {"provider_type": "JIRA"}} gives "jira". Text that is
// not JSON parses to a discarded value, which is no object, and so falls through to the built-in
// source, as do a missing tracker and an empty type.
std::string planningFromView(std::string_view mapping) {
  Json j = Json::parse(mapping, nullptr, false);
  if (j.is_object()) {
    auto ps = j.find("planning_source");
    auto tr = j.find("tracker");
    if (ps != j.end() && ps->is_string() && *ps == "tracker" && tr != j.end() && tr->is_object())
      if (auto pt = tr->find("provider_type");
          pt != tr->end() && pt->is_string() && !pt->get<std::string>().empty())
        return asciiLower(pt->get<std::string>());
  }
  return std::string(brand::kSlug);
}

// Looks at the raw text, so keys and values count alike and a word inside a longer one is enough:
// {"x":"myTokenValue"} is refused because its lower-case form contains "token".
bool noSecrets(std::string_view body) {
  const std::string low = asciiLower(body);
  for (std::string_view word : {"token", "secret", "password", "api_key", "apikey"})
    if (low.find(word) != std::string::npos) return false;
  return true;
}

// A missing or null list is a valid empty one. A list of another type, or a single entry that is
// not an object, rejects the whole answer instead of giving a shortened list.
std::optional<Json> pickList(std::string_view answer, std::string_view list) {
  Json j = Json::parse(answer, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Json items = Json::array();
  auto it = j.find(std::string(list));
  if (it == j.end() || it->is_null()) return items;
  if (!it->is_array()) return std::nullopt;
  for (const Json& e : *it) {
    if (!e.is_object()) return std::nullopt;
    // Ids may arrive as numbers: 7 becomes "7" through dump(), so the picker's keys are strings in
    // every case. Missing and null fields become "".
    auto str = [&e](const char* k) {
      auto it = e.find(k);
      if (it == e.end() || it->is_null()) return std::string();
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    Json p{{"key", str("id")}, {"name", str("name")}};
    if (auto pr = e.find("private"); pr != e.end() && pr->is_boolean() && pr->get<bool>())
      p["private"] = true;
    items.push_back(std::move(p));
  }
  return items;
}

// Hub failures do not fail this request: the answer stays a success and carries "hub_error" beside
// whatever was gathered before the failure.
void apiConnectionsOverview(web::Response& w, const tasks::ManagerCtx& c, bool onHub) {
  Json j{{"ok", true},
         {"on_hub", onHub},
         {"team_id", c.teamID},
         {"project_id", c.projectID},
         {"planning_source", tasks::managerPlanningFor(c.sdb)}};
  if (!onHub) {
    j["need_hub"] = true;
    return writeJSON(w, j);
  }
  std::optional<projects::TeamServer> rec = projects::teamServerOf(c.teamID);
  j["hub"] = {{"name", rec ? rec->name : ""}, {"url", rec ? rec->web_url : ""}};
  std::string hubErr;
  HubCallResult prov =
      hubCallFull(c.teamID, "GET", "/api/teams/" + escapePathSegment(c.teamID) + "/providers", "");
  if (!prov.ok()) {
    hubErr = prov.err->Msg;
    j["hub_status"] = prov.err->Status;
    j["hub_code"] = prov.err->Code;
  } else {
    Json providers = Json::array();
    Json a = Json::parse(prov.body, nullptr, false);
    const Json* list = nullptr;
    if (a.is_object())
      if (auto it = a.find("providers"); it != a.end() && it->is_array()) list = &*it;
    // An object without a "providers" array counts as a hub error, which also stops the mapping
    // call below.
    if (!list) hubErr = "the hub's providers answer is not valid";
    if (list)
      for (const Json& p : *list) {
        if (!p.is_object()) {
          // Entries converted before the bad one stay in the answer, next to the error.
          hubErr = "the hub's providers answer is not valid";
          break;
        }
        auto str = [&p](const char* k) {
          auto it = p.find(k);
          return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        Json v{{"id", str("id")}, {"type", str("type")}};
        // An empty or missing label falls back to the id, so a provider "Jira" with label "" is
        // shown as "Jira".
        v["name"] = str("label").empty() ? str("id") : str("label");
        std::vector<std::string> uses;
        if (auto u = p.find("uses"); u != p.end() && u->is_array())
          for (const Json& s : *u)
            if (s.is_string()) uses.push_back(s.get<std::string>());
        if (!uses.empty()) v["uses"] = uses;
        providers.push_back(std::move(v));
      }
    j["providers"] = std::move(providers);
  }
  // The mapping is asked for only when the providers call went through, so a hub that is down
  // costs one failed call, not two.
  if (hubErr.empty()) {
    HubCallResult m = hubCallFull(c.teamID, "GET", connPath(c.teamID, c.projectID, ""), "");
    if (!m.ok()) {
      hubErr = m.err->Msg;
    } else if (Json mapping = Json::parse(m.body, nullptr, false); mapping.is_object()) {
      Json status = mapping.contains("status") ? mapping["status"] : Json(nullptr);
      j["mapping"] = mapping;
      j["status"] = status;
      const std::string planned = planningFromView(m.body);
      // Opening the overview can write: an admin's request brings the local planning source in
      // line with the hub. Others admitted by the router see the mapping but leave the settings
      // alone.
      if (c.admin && planned != tasks::managerPlanningFor(c.sdb)) {
        (void)setManagerPlanning(c, planned);
        // Read again from the store, because the value set at the top is now old and the store may
        // have failed.
        j["planning_source"] = tasks::managerPlanningFor(c.sdb);
      }
    }
  }
  if (!hubErr.empty()) j["hub_error"] = hubErr;
  writeJSON(w, j);
}

void routeManagerConnections(web::Response& w, web::Request& r, const std::string& project,
                             const std::string& rest) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, false);
  if (!c) return;
  // The context was asked for without its admin check, since a project's own manager may also pass
  // here.
  if (!c->admin && !p43IsProjectManager(c->teamID, c->projectID))
    return writeJSON5(w, 403,
                      Json{{"ok", false},
                           {"error", "forbidden"},
                           {"code", "manager_admin_only"},
                           {"message", kAdminOnly}});
  std::string_view path = rest;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  // The segments are views into `rest`, which outlives them. "/providers/x/repos/" gives three
  // segments; "providers//repos" also gives three, with an empty middle one that the picker route
  // refuses.
  std::vector<std::string_view> seg;
  for (size_t at = 0; !path.empty() && at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    seg.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  const bool onHub = isCompanyHubTeam(c->teamID);
  // Must come before the hub check: the overview is the one route that also answers a team without
  // a hub.
  if (seg.empty() && r.method == "GET") return apiConnectionsOverview(w, *c, onHub);
  if (!onHub)
    return writeJSON5(w, 404,
                      Json{{"ok", false},
                           {"error", "connectors_need_hub"},
                           {"code", "connectors_need_hub"},
                           {"message",
                            "Connectors need a company hub: this team is on Zorvane's server, "
                            "which never holds or runs connectors."}});
  const std::string team = escapePathSegment(c->teamID);
  if (seg.size() == 3 && seg[0] == "providers" && r.method == "GET" &&
      (seg[2] == "projects" || seg[2] == "repos" || seg[2] == "channels")) {
    // The provider id is one path segment: escaped, and never "." or "..".
    if (seg[1] == "." || seg[1] == ".." || seg[1].empty())
      return writeErr(w, 404, "unknown connections endpoint");
    // The hub calls this list "repositories", both in its path and as the key in its answer, so
    // one name serves the call and pickList.
    const std::string list = seg[2] == "repos" ? "repositories" : std::string(seg[2]);
    HubCallResult a = hubCallFull(
        c->teamID, "GET",
        "/api/teams/" + team + "/providers/" + escapePathSegment(seg[1]) + "/" + list, "");
    if (!a.ok()) return hubFail(w, *a.err);
    std::optional<Json> items = pickList(a.body, list);
    if (!items) return hubFail(w, "the hub's answer is not a list");
    return writeJSON(w, Json{{"ok", true}, {"items", std::move(*items)}});
  }
  if (seg.size() == 1 && seg[0] == "mapping" && r.method == "PUT") {
    web::BodyRead b = r.readBody(kConnBodyLimit);
    // A failed or oversized read leaves a null value, which is no object and gets the same 400 as
    // broken JSON.
    Json body = b.ok() ? Json::parse(b.bytes, nullptr, false) : Json();
    if (!body.is_object()) return writeErr(w, 400, "invalid JSON body");
    if (!noSecrets(b.bytes))
      return writeErr(w, 400,
                      "a mapping carries no secrets: the admin connects providers on the hub");
    // The bytes go on as received, not re-serialised, so the hub sees exactly the text that was
    // checked.
    HubCallResult a =
        hubCallFull(c->teamID, "PUT", connPath(c->teamID, c->projectID, ""), std::string(b.bytes));
    if (!a.ok()) return hubFail(w, *a.err);
    // Taken from the hub's answer, not from the request, so the local source follows what the hub
    // accepted.
    projects::TeamShareResult pub = setManagerPlanning(*c, planningFromView(a.body));
    Json j{{"ok", true},
           {"mapping", asJSON(a.body)},
           {"planning_source", tasks::managerPlanningFor(c->sdb)}};
    addOutcome(j, pub);
    return writeJSON(w, j);
  }
  if (seg.size() == 1 && seg[0] == "status" && r.method == "GET") {
    // The status is part of the mapping answer, so this asks for the same path as the overview and
    // keeps one key, null when it is absent.
    HubCallResult a = hubCallFull(c->teamID, "GET", connPath(c->teamID, c->projectID, ""), "");
    if (!a.ok()) return hubFail(w, *a.err);
    Json m = asJSON(a.body);
    Json status = m.is_object() && m.contains("status") ? m["status"] : Json(nullptr);
    return writeJSON(w, Json{{"ok", true}, {"status", std::move(status)}});
  }
  // The segment is reused as the path suffix, which is why only these three fixed words are let
  // through.
  if (seg.size() == 1 && (seg[0] == "sync" || seg[0] == "push" || seg[0] == "slack") &&
      r.method == "POST") {
    // A failed read is not reported: whatever was read is sent.
    web::BodyRead b = r.readBody(kConnBodyLimit);
    std::string body(b.bytes);
    if (!noSecrets(body)) return writeErr(w, 400, "nothing secret goes through the app");
    // The hub gets an empty object when the client sent nothing or only blanks.
    if (trimSpace(body).empty()) body = "{}";
    HubCallResult a = hubCallFull(
        c->teamID, "POST", connPath(c->teamID, c->projectID, "/" + std::string(seg[0])), body);
    if (!a.ok()) return hubFail(w, *a.err);
    return writeJSON(w, Json{{"ok", true}, {"result", asJSON(a.body)}});
  }
  writeErr(w, 404, "unknown connections endpoint");
}

// ---- Install --------------------------------------------------------------------

void installManagerView() {
  tasks::setManagerRosterSource([](const tasks::ManagerCtx& c) {
    // A context converted from another area's may carry no record copy.
    std::vector<TeamMember> members = c.team.members;
    if (c.team.teamID.empty())
      if (std::optional<TeamInfo> t = projects::teamByID(c.teamID)) members = t->members;
    // Members known from the record get their online state added. Only an empty list is fetched,
    // and a failed fetch leaves the roster empty rather than reporting an error.
    if (members.empty()) {
      if (Result<std::vector<TeamMember>> f = fetchTeamMembers(c.teamID); f.isOk())
        members = std::move(f.value());
    } else {
      members = withOnline(c.teamID, std::move(members));
    }
    return sortTeamMembers(std::move(members));
  });
  tasks::ManagerViewRoutes views;
  views.summary = apiManagerSummary;
  views.connections = routeManagerConnections;
  views.members = apiManagerMembers;
  views.memberExport = apiManagerMemberExport;
  views.overview = apiManagerOverview;
  views.ci = apiManagerCI;
  tasks::setManagerViewRoutes(std::move(views));
  installGovernanceViews();
}

}  // namespace zv::teamrt
