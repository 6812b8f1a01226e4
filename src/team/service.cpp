#include "team/service.h"

#include <fmt/format.h>

#include <mutex>

#include "base/account.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/services.h"
#include "team/testing/seams.h"

namespace zv::team {

namespace {

struct ServiceSlot {
  std::optional<ServiceTarget> target;
};

struct PfSlot {
  Seam<std::optional<PfActiveTeam>> active;
};

PfSlot& pfSlot() {
  return projects::services().state<PfSlot>();
}

// Whether B is an object whose members are all texts.
bool tableOfTexts(const nlohmann::json& b) {
  if (!b.is_object()) return false;
  for (const auto& [k, v] : b.items())
    if (!v.is_string()) return false;
  return true;
}

ServiceSlot& slot() {
  return projects::services().state<ServiceSlot>();
}

}  // namespace

std::optional<PfActiveTeam> pfActiveTeam() {
  return pfSlot().active.get();
}

void setPfActiveTeam(std::optional<PfActiveTeam> t) {
  pfSlot().active.set(std::move(t));
}

ServiceTarget teamServiceTarget() {
  const std::optional<ServiceTarget>& t = slot().target;
  return t ? *t : buildServiceTarget();
}

Status teamAccountRefusal() {
  const ServiceTarget t = teamServiceTarget();
  // Without an address the helper itself refuses (kNotOnNewCloud).
  if (t.baseURL.empty()) return Status::ok();
  const std::string& user = t.userID;
  if (user.empty() || user == kNoAccountUserID)
    return Status::error(std::string(kNoAccountSignedIn));
  return Status::ok();
}

void setTeamServiceTarget(std::optional<ServiceTarget> target) {
  slot().target = std::move(target);
}

Result<ServiceReply> teamServiceRequestFull(std::string_view method, std::string_view pathQuery,
                                            const std::optional<std::string>& body) {
  const std::optional<ServiceTarget>& t = slot().target;
  return t ? licenseRequestFullAt(*t, method, pathQuery, body)
           : licenseRequestFull(method, pathQuery, body);
}

Result<std::string> teamServiceRequest(std::string_view method, std::string_view pathQuery,
                                       const std::optional<std::string>& body) {
  Result<ServiceReply> r = teamServiceRequestFull(method, pathQuery, body);
  if (!r) return r.status();
  if (r->status >= 400) return Status::error(fmt::format("HTTP {}: {}", r->status, r->rawBody));
  if (!r->rejection.isOk())
    return Status::error(fmt::format("HTTP {}: the server's answer did not verify ({})", r->status,
                                     r->rejection.message()));
  return r->answer;
}

Result<nlohmann::json> teamServerCall(std::string_view method, std::string_view path,
                                      const nlohmann::json& body) {
  if (path == "/team/project-path" && tableOfTexts(body)) {
    if (std::optional<PfActiveTeam> pf = pfActiveTeam(); pf && pf->projectPath) {
      Status st = pf->projectPath(body.value("project_id", std::string()),
                                  body.value("path", std::string()));
      if (!st.isOk()) return st;
      return nlohmann::json::object();
    }
  }
  if (Status st = teamAccountRefusal(); !st.isOk()) return st;
  std::optional<std::string> text;
  if (!body.is_null()) text = body.dump();
  Result<std::string> r = teamServiceRequest(method, path, text);
  if (!r) return r.status();
  nlohmann::json j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) {
    std::string p(path);
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
    return Status::error(p + ": malformed response");
  }
  return j;
}

Result<PageResult> fetchTeamEventsHTTP(const std::string& teamID, const std::string& projectID,
                                       int64_t after, int limit) {
  if (limit <= 0) limit = 200;
  if (Status st = teamAccountRefusal(); !st.isOk()) return st;
  std::string path =
      fmt::format("/team/events?team_id={}&project_id={}&since_seq={}&limit={}",
                  escapePathSegment(teamID), escapePathSegment(projectID), after, limit);
  Result<std::string> r = teamServiceRequest("GET", path, std::nullopt);
  if (!r) return r.status();
  const Status malformed = Status::error("team/events: malformed response");
  nlohmann::json j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) return malformed;
  PageResult page;
  page.highestSeq = after;
  auto evs = j.find("events");
  if (evs != j.end() && !evs->is_null()) {
    if (!evs->is_array()) return malformed;
    for (const nlohmann::json& e : *evs) {
      Result<TeamEventIn> in = teamEventInFromJson(e);
      if (!in) return malformed;
      page.events.push_back(std::move(*in));
    }
  }
  auto next = j.find("next_seq");
  if (next != j.end() && !next->is_null()) {
    if (!next->is_number_integer()) return malformed;
    page.highestSeq = std::max(after, next->get<int64_t>());
  }
  return page;
}

}  // namespace zv::team
