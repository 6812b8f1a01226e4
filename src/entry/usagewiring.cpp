/*
 * Connects the usage area to the areas above it by filling one table of functions,
 * UsageUpperServices, whose lambdas call the agents, tasks, projects, reports and team code and
 * translate between their types and those of usage. installUsageArea installs usage itself first,
 * then builds the table completely and hands it over in one move. Control also runs the other way:
 * the manager router, received sealed events and the memory answers are given functions of usage
 * to call. The account policy input is read last.
 */
#include "entry/usagewiring.h"

#include "agents/hookstatus.h"
#include "base/buildinputs.h"
#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "knowledge/briefseams.h"
#include "projects/teamstub.h"
#include "reports/seal.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "tasks/teamtasks.h"
#include "team/apply.h"
#include "team/devicekp.h"
#include "usage/api.h"
#include "usage/policy.h"
#include "usage/sharing.h"

namespace zv::entry {

namespace {

// Turns the usage context back into the one managerRoster takes, undoing the copy made in
// managerContext below. The team's project id goes into t.projectID; c.projectID holds the id the
// route was called with and is left out. A new field of ManagerCtx that the roster needs has to be
// added in both copies.
tasks::ManagerCtx taskCtx(const usage::UsageManagerCtx& c) {
  tasks::ManagerCtx t;
  t.root = c.root;
  t.sdb = c.sdb;
  t.teamID = c.teamID;
  t.projectID = c.teamProjectID;
  t.role = c.role;
  t.me = c.me;
  t.admin = c.admin;
  return t;
}

// Filled by position, like usageKey below: most fields are strings, so a changed field order in
// either struct could still compile and put values in the wrong places.
reports::TeamReportKey reportKey(const usage::UsageTeamKey& k) {
  return {k.userID, k.email, k.role, k.orgAdmin, k.hardwareID, k.pubkey};
}

usage::UsageTeamKey usageKey(const reports::TeamReportKey& k) {
  return {k.userID, k.email, k.role, k.orgAdmin, k.hardwareID, k.pubkey};
}

std::vector<reports::TeamReportKey> reportKeys(const std::vector<usage::UsageTeamKey>& keys) {
  std::vector<reports::TeamReportKey> out;
  for (const usage::UsageTeamKey& k : keys)
    out.push_back(reportKey(k));
  return out;
}

// The sealed envelope, the team's device keys, this device's key and the
// team author rule, for team usage sharing.
void fillSharing(usage::UsageUpperServices& up) {
  up.teamKeys = [](const std::string& teamID) -> Result<std::vector<usage::UsageTeamKey>> {
    Result<std::vector<reports::TeamReportKey>> r = reports::fetchTeamReportKeys(teamID);
    // A failed fetch is passed on as its status, so the caller can tell it from a team with no
    // keys.
    if (!r) return r.status();
    std::vector<usage::UsageTeamKey> out;
    for (const reports::TeamReportKey& k : *r)
      out.push_back(usageKey(k));
    return out;
  };
  // The rule for who may read stays in reports; the keys are converted for it and back. Given an
  // owner, the member and another member, it keeps the first two.
  up.recipientKeys = [](const std::vector<usage::UsageTeamKey>& keys, const std::string& member) {
    std::vector<usage::UsageTeamKey> out;
    for (const reports::TeamReportKey& k : reports::reportRecipientKeys(reportKeys(keys), member))
      out.push_back(usageKey(k));
    return out;
  };
  up.sealEnvelope = [](const std::string& teamID, const std::string& id,
                       const std::string& projectID, const std::string& payload,
                       const std::vector<usage::UsageTeamKey>& keys) -> Result<Json> {
    // The usage tags have to match those in openEnvelope below. An envelope sealed with them does
    // not open under the report tags, which keeps the two kinds of record apart.
    Result<reports::SealedReport> env =
        reports::sealEnvelopeFor(reports::systemRandom, teamID, id, projectID,
                                 reports::usageSealTags(), payload, reportKeys(keys));
    if (!env) return env.status();
    return reports::sealedReportToJson(*env);
  };
  up.openEnvelope = [](const std::string& teamID, const Json& envelope, const std::string& priv,
                       const std::string& pubB64) -> Result<std::string> {
    Result<reports::SealedReport> env = reports::sealedReportFromJson(envelope);
    // JSON that is not an envelope fails here, before the private key is used.
    if (!env) return env.status();
    return reports::openEnvelope(reports::usageSealTags(), teamID, *env, priv, pubB64);
  };
  up.notARecipient = [](const Status& s) { return reports::isNotARecipient(s); };
  up.deviceKey = [] {
    team::DeviceReportKey k = team::deviceReportKey();
    // An error in getting the key travels in the struct beside the key halves; it is not turned
    // into a status here.
    return usage::UsageDeviceKey{k.priv, k.pubB64, k.err};
  };
  up.teamAuthorMatches = tasks::teamAuthorMatches;
  // Received "usage_sealed" events: the payload must be a sealed envelope.
  team::setTeamReportOwners(
      {[](const projects::SessionsDBPtr& sdb, const std::string& teamID, const std::string& author,
          bool verified, std::string_view payload) -> Status {
        Result<Json> j = parseJSON(payload);
        if (!j) return j.status();
        // The parsed envelope serves as a check of shape and is then dropped;
        // applyRemoteSealedUsage receives the JSON itself.
        if (Result<reports::SealedReport> env = reports::sealedReportFromJson(*j); !env)
          return env.status();
        return usage::applyRemoteSealedUsage(sdb, teamID, author, verified, *j);
      }});
}

// The test-only program may feed an account usage policy at start.
void feedAccountPolicyInput() {
  const std::string& f = buildInputs().accountUsagePolicyFile;
  if (f.empty()) return;
  Result<std::string> text = readFile(f);
  // An unreadable file hands its status on to j, so the single test of p below covers three
  // failures: no file text, no JSON and no policy.
  Result<Json> j = text ? parseJSON(*text) : Result<Json>(text.status());
  std::optional<projects::TeamUsagePolicy> p =
      j ? projects::teamUsagePolicyFromJson(*j) : std::nullopt;
  if (!p) {
    // A policy that does not read is logged and left unset; the start goes on.
    logLine("usage: the account usage policy of " + f + " did not read");
    return;
  }
  usage::setAccountUsagePolicy(std::move(p));
}

}  // namespace

// Fails only when usage's own install fails, and then nothing below is installed.
Status installUsageArea() {
  if (Status st = usage::installUsage(); !st) return st;
  tasks::setManagerCostsRoute(
      [](web::Response& w, web::Request& r, const std::string& project, const std::string& rest) {
        usage::routeManagerCosts(w, r, project, rest);
      });
  usage::UsageUpperServices up;
  up.hooksStatus = [](SysTime now) {
    // Both halves of the pair come from one snapshot, so the JSON and the text line describe the
    // same moment.
    agents::HooksStatus s = agents::hooksStatusSnapshot(now);
    return std::make_pair(agents::hooksStatusJson(s), agents::hooksStatusLine(s));
  };
  up.managerContext = [](web::Response& w, const std::string& project,
                         bool adminOnly) -> std::optional<usage::UsageManagerCtx> {
    std::optional<tasks::ManagerCtx> t = tasks::managerContext(w, project, adminOnly);
    if (!t) return std::nullopt;
    usage::UsageManagerCtx c;
    c.projectID = project;
    // Names are extras: an unknown project or team leaves the name unset and the context is still
    // returned.
    if (std::optional<AppProject> p = projectByID(project)) c.projectName = p->Name;
    c.root = t->root;
    c.sdb = t->sdb;
    c.teamID = t->teamID;
    c.teamProjectID = t->projectID;
    if (std::optional<projects::TeamInfo> team = projects::teamByID(t->teamID))
      c.teamName = team->name;
    c.role = t->role;
    c.me = t->me;
    c.admin = t->admin;
    return c;
  };
  up.managerRoster = [](const usage::UsageManagerCtx& c) {
    std::vector<usage::UsageRosterMember> out;
    for (const tasks::RosterMember& m : tasks::managerRoster(taskCtx(c)))
      out.push_back({m.email, m.name, m.role, m.status, m.userID});
    return out;
  };
  up.taskTitles = [](const projects::SessionsDBPtr& sdb) {
    std::map<std::string, std::string> out;
    for (const tasks::Task& t : tasks::listTasks(sdb))
      out[t.Key] = t.Title;
    return out;
  };
  fillSharing(up);
  usage::setUsageUpperServices(std::move(up));
  // The usage notice in front of the memory answers that start or resume work.
  knowledge::BriefSeams seams = knowledge::briefSeams();
  // Adds one function to the seams already set, and so has to run after the knowledge area, which
  // sets a freshly built table and would drop this entry. The area list keeps that order.
  seams.usageBudgetNoticeAppend = usage::usageBudgetNoticeAppend;
  knowledge::setBriefSeams(std::move(seams));
  feedAccountPolicyInput();
  return Status::ok();
}

}  // namespace zv::entry
