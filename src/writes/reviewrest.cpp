#include "writes/reviewrest.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/brand.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/pathguard.h"
#include "base/privatefolders.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/personconfirm.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/gitagent.h"
#include "vcs/gitagentroute.h"
#include "vcs/teamroutes.h"
#include "web/notfound.h"
#include "web/projectrouter.h"
#include "writes/audit.h"
#include "writes/editrequest.h"
#include "writes/editroute.h"
#include "writes/fileops.h"
#include "writes/pipeline.h"
#include "writes/review.h"

namespace zv::writes {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"
constexpr size_t kReviewFileReadMax = size_t{64} << 20;

// A text member of a request body: absent or null is "", another type fails.
bool bodyText(const Json& j, std::string_view key, std::string& out) {
  const Json* v = findKey(j, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

struct DecisionRequest {
  std::string teamID, projectID, project, id, reason;
};

std::optional<DecisionRequest> decodeDecision(std::string_view body) {
  Result<Json> j = parseJSON(body);
  if (!j.isOk() || !j.value().is_object()) return std::nullopt;
  DecisionRequest d;
  const Json& o = j.value();
  if (!bodyText(o, "team_id", d.teamID) || !bodyText(o, "project_id", d.projectID) ||
      !bodyText(o, "project", d.project) || !bodyText(o, "id", d.id) ||
      !bodyText(o, "reason", d.reason))
    return std::nullopt;
  return d;
}

void notFoundProject(web::Response& w) {
  vcs::writeTeamError(w, 404, "not_found", "no such project on this machine");
}

void emitReview(const std::string& root, const PendingReview& item, std::string action,
                std::string summary) {
  projects::Event ev;
  ev.Kind = "review";
  ev.Action = std::move(action);
  ev.Agent = item.Agent;
  ev.ObjectID = item.ID;
  ev.Summary = std::move(summary);
  projects::emitEvent(root, std::move(ev));
}

OJson reviewRow(const std::string& root, const PendingReview& r) {
  OJson row = OJson::object();
  row["id"] = r.ID;
  row["kind"] = r.Kind;
  row["path"] = r.Path;
  row["agent"] = r.Agent;
  row["at"] = formatRFC3339UTC(r.At);
  row["summary"] = r.Summary;
  if (r.Kind == kReviewWrite) {
    row["diff"] = reviewDiff(root, r.Path, r.Content);
  } else if (r.Kind == kReviewCommit) {
    row["message"] = r.Message;
    row["paths"] = r.Paths;
  } else if (r.Kind == kReviewPlan) {
    row["plan"] = r.Plan;
  } else if (r.Kind == kReviewMove || r.Kind == kReviewCopy) {
    row["to"] = r.To;
  }
  if (!r.Params.empty()) {
    if (Result<Json> p = parseJSON(r.Params); p && p->is_object())
      row["params"] = OJson::parse(p->dump());
  }
  return row;
}

// The outcome of applying an approved item.
struct Applied {
  bool ok = true;
  std::string text;
};

Applied applyWrite(const std::string& root, const PendingReview& item,
                   const std::string& approver) {
  const std::string key = reviewBypassKey(root, item.Path);
  addReviewBypass(key, hashString(item.Content));
  setAgentApproval(root, item.Path, std::string(kReviewWrite), approver);
  Applied a;
  if (std::shared_ptr<index::Store> store = projects::storeOpenFor(root)) {
    EditRequest req;
    req.File = item.Path;
    req.Content = item.Content;
    req.BaseHash = item.BaseHash;
    req.Agent = item.Agent;
    EditOutcome out = fileEditSerialized(root, store, syntheticRunID(item.Agent), item.Agent, req);
    a.ok = out.ok;
    a.text = std::move(out.answer);
  } else {
    a.ok = false;
    a.text = "the project's index is not open: open the project in " + std::string(brand::kName) +
             " and approve again";
  }
  if (!a.ok) {
    dropReviewBypass(key);
    takeAgentApproval(root, item.Path);
  }
  return a;
}

Applied applyFileOp(const std::string& root, const PendingReview& item,
                    const std::string& approver) {
  const std::string key = reviewOpBypassKey(root, item);
  addReviewBypass(key, hashString(reviewOpDigest(item)));
  setAgentApproval(root, item.Path, std::string(kReviewWrite), approver);
  Applied a;
  FileOpResult out = fileOpViaPipeline(root, projects::storeOpenFor(root), fileOpOfReview(item));
  a.ok = out.ok;
  a.text = std::move(out.answer);
  if (!a.ok) {
    dropReviewBypass(key);
    takeAgentApproval(root, item.Path);
  }
  return a;
}

}  // namespace

std::optional<std::string> reviewRoot(const std::string& teamID, const std::string& projectID,
                                      const std::string& project) {
  if (!teamID.empty()) {
    for (const projects::TeamRegistryProject& p : projects::teamRegistryProjects()) {
      if (p.teamID != teamID || p.projectID != projectID) continue;
      std::string folder = p.folder();
      if (trimSpace(folder).empty()) return std::nullopt;
      return folder;
    }
    return std::nullopt;
  }
  if (project.empty()) return std::nullopt;
  std::optional<AppProject> p = projectByID(project);
  if (!p || p->Path.empty()) return std::nullopt;
  return p->Path;
}

std::string reviewDiffSide(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (size_t piece = 0;; ++piece) {
    if (piece == kReviewDiffLines) {
      out += kEllipsis;
      return out;
    }
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out += text.substr(start);
      return out;
    }
    out += text.substr(start, nl + 1 - start);
    start = nl + 1;
  }
}

OJson reviewDiff(const std::string& root, const std::string& path, std::string_view after) {
  std::string before;
  // The link rule and the state folder hold here too: a path that lands in
  // a folder no route reads shows an empty "before".
  std::optional<std::string> abs = readablePath(root, path);
  if (abs && !privateFolderReason(root, path).empty()) abs.reset();
  if (abs) {
    if (Result<std::string> t = readRegularFile(*abs, kReviewFileReadMax, true); t.isOk())
      before = std::move(t.value());
  }
  OJson d = OJson::object();
  d["before"] = reviewDiffSide(before);
  d["after"] = reviewDiffSide(after);
  return d;
}

std::string reasonSuffix(std::string_view reason) {
  const std::string_view r = trimSpace(reason);
  if (r.empty()) return "";
  return " \xE2\x80\x94 " + compactText(r, 200);
}

OJson teamReviewQueue(const std::string& root) {
  OJson rows = OJson::array();
  projects::SessionsDBPtr sdb = projects::sdbOpenFor(root);
  if (!sdb) return rows;
  projects::EventFilter f;
  f.Kind = "review";
  f.Limit = static_cast<int64_t>(kReviewQueueEvents);
  std::set<std::string> decided;
  for (const projects::Event& ev : projects::listEvents(sdb, f)) {
    if (ev.Action == "approved" || ev.Action == "rejected") {
      decided.insert(ev.ObjectID);
      continue;
    }
    if (ev.Action != "pending" || decided.count(ev.ObjectID)) continue;
    std::string_view summary = ev.Summary;
    if (hasPrefix(summary, "review pending: ")) summary.remove_prefix(16);
    OJson row = OJson::object();
    row["id"] = ev.ObjectID;
    row["kind"] = ev.Summary.find(" wants to commit") != std::string::npos    ? "commit"
                  : ev.Summary.find(" submitted a plan") != std::string::npos ? "plan"
                                                                              : "write";
    row["agent"] = ev.Agent;
    row["at"] = formatRFC3339UTC(ev.TS);
    row["summary"] = std::string(summary);
    row["member"] = ev.Author;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string reviewApprover() {
  std::string who(trimSpace(projects::teamAuthorIdentity()));
  return who.empty() || who == "0" ? projects::eventAuthorIdentity() : who;
}

void apiReviewPlan(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<AgentWriteCall> c = beginAgentWrite(w, r, project);
  if (!c) return;
  Result<Json> j = parseJSON(c->raw);
  std::string plan, agent;
  if (!j.isOk() || !j.value().is_object() || !bodyText(j.value(), "plan", plan) ||
      !bodyText(j.value(), "agent", agent)) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  if (refuseAgentWrite(w, *c, "review_plan")) return;
  PlanSubmission s = submitPlan(c->root, trimSpace(agent), plan);
  web::writeToolResult(w, s.ok, s.text);
}

void apiReviews(web::Response& w, web::Request& r) {
  std::optional<std::string> root =
      reviewRoot(r.queryValue("team_id"), r.queryValue("project_id"), r.queryValue("project"));
  if (!root) return notFoundProject(w);
  OJson out = OJson::object();
  out["ok"] = true;
  if (r.queryValue("scope") == "team") {
    out["scope"] = "team";
    out["pending"] = teamReviewQueue(*root);
    out["policy"] = reviewLevel(*root);
    writeJSON(w, out);
    return;
  }
  std::vector<PendingReview> items;
  {
    std::lock_guard lk(reviewFileLock());
    items = loadReviews(*root).pending;
  }
  std::vector<std::pair<std::string, OJson>> rows;
  rows.reserve(items.size());
  for (const PendingReview& it : items)
    rows.emplace_back(formatRFC3339UTC(it.At), reviewRow(*root, it));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson pending = OJson::array();
  for (auto& [at, row] : rows)
    pending.push_back(std::move(row));
  out["pending"] = std::move(pending);
  out["policy"] = reviewLevel(*root);
  writeJSON(w, out);
}

void apiReviewDecide(web::Response& w, web::Request& r, bool approve) {
  web::BodyRead b = r.readBody(kReviewDecisionBodyLimit);
  if (b.busy) {
    writeErr(w, 503, web::kBodyBusyText);
    return;
  }
  std::optional<DecisionRequest> d;
  if (b.ok()) d = decodeDecision(b.bytes);
  if (!d || d->id.empty()) {
    vcs::writeTeamError(w, 400, "bad_request", "id is required");
    return;
  }
  std::optional<std::string> root = reviewRoot(d->teamID, d->projectID, d->project);
  if (!root) return notFoundProject(w);
  const std::string approver = reviewApprover();
  PendingReview item;
  {
    std::lock_guard lk(reviewFileLock());
    ReviewState st = loadReviews(*root);
    auto it = std::find_if(st.pending.begin(), st.pending.end(),
                           [&](const PendingReview& p) { return p.ID == d->id; });
    if (it == st.pending.end()) {
      vcs::writeTeamError(w, 404, "not_found", "no such pending review");
      return;
    }
    item = *it;
    st.pending.erase(it);
    if (approve && item.Kind == kReviewPlan)
      st.plans[toLower(item.Agent)] = nowTime() + kReviewPlanLifetime;
    if (Status s = saveReviews(*root, st); !s.isOk()) {
      writeErr(w, 500, "cannot save reviews.json: " + s.message());
      return;
    }
  }
  if (!approve) {
    emitReview(*root, item, "rejected",
               "review rejected by " + approver + ": " + item.Summary + reasonSuffix(d->reason));
    OJson out = OJson::object();
    out["ok"] = true;
    out["applied"] = false;
    writeJSON(w, out);
    return;
  }
  std::string message;
  if (item.Kind == kReviewWrite) {
    Applied a = applyWrite(*root, item, approver);
    if (!a.ok) {
      emitReview(
          *root, item, "approved",
          "review approved by " + approver + " but not applied: " + compactText(a.text, 160));
      vcs::writeTeamError(w, 409, "stale", a.text);
      return;
    }
    message = std::move(a.text);
  } else if (item.Kind == kReviewDelete || item.Kind == kReviewMove || item.Kind == kReviewCopy) {
    Applied a = applyFileOp(*root, item, approver);
    if (!a.ok) {
      emitReview(
          *root, item, "approved",
          "review approved by " + approver + " but not applied: " + compactText(a.text, 160));
      vcs::writeTeamError(w, 409, "stale", a.text);
      return;
    }
    message = std::move(a.text);
  } else if (std::optional<projects::PersonApplyFn> apply = projects::personApplier(item.Kind)) {
    Result<Json> params = parseJSON(item.Params.empty() ? std::string("{}") : item.Params);
    Result<std::string> done = (*apply)(*root, params ? *params : Json::object(), approver);
    if (!done) {
      emitReview(*root, item, "approved",
                 "review approved by " + approver +
                     " but not applied: " + compactText(done.message(), 160));
      vcs::writeTeamError(w, 409, "not_applied", done.message());
      return;
    }
    message = std::move(*done);
  } else if (item.Kind == kReviewCommit) {
    setAgentApproval(*root, "", std::string(kReviewCommit), approver);
    vcs::GitOpReply c = vcs::gitAgentCommit(*root, item.Message, item.Paths, item.Agent);
    if (!c.success) {
      takeAgentApproval(*root, "");
      vcs::writeTeamError(w, 409, "commit_failed", c.reply);
      return;
    }
    message = std::move(c.reply);
  }
  emitReview(*root, item, "approved", "review approved by " + approver + ": " + item.Summary);
  OJson out = OJson::object();
  out["ok"] = true;
  out["applied"] = item.Kind != kReviewPlan;
  out["message"] = message;
  writeJSON(w, out);
}

Status installReviewRoutes() {
  // Person-only requests of callers without a dashboard session wait here.
  projects::setPersonHold(
      [](const std::string& root, const projects::PersonRequest& req) -> Result<std::string> {
        PendingReview item;
        item.ID = newReviewID();
        item.Kind = req.kind;
        item.Agent = req.agent;
        item.At = nowTime();
        item.Summary = req.summary;
        item.Params = encodeJSON(req.params);
        if (Status st = addReview(root, item); !st.isOk()) return st;
        return item.ID;
      });
  // An agent's commit meets review like every other agent write.
  vcs::setCommitGate([](const std::string& root, const std::string& message,
                        const std::vector<std::string>& paths, const std::string& agent) {
    PendingReview item;
    item.Kind = std::string(kReviewCommit);
    item.Agent = agent;
    item.Message = message;
    item.Paths = paths;
    ReviewGate g = reviewOpGate(root, item);
    return g.held ? g.text : std::string();
  });
  if (Status s = web::setProjectHandler(
          "apiReviewPlan", [](web::Response& w, web::Request& r,
                              const web::ProjectRouteArgs& a) { apiReviewPlan(w, r, a.project); });
      !s.isOk())
    return s;
  vcs::addTeams43Route("GET", "/api/teams/reviews", apiReviews);
  vcs::addTeams43Route("POST", "/api/teams/reviews/approve",
                       [](web::Response& w, web::Request& r) { apiReviewDecide(w, r, true); });
  vcs::addTeams43Route("POST", "/api/teams/reviews/reject",
                       [](web::Response& w, web::Request& r) { apiReviewDecide(w, r, false); });
  return Status::ok();
}

}  // namespace zv::writes
