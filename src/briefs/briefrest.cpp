/*
 * Answers brief requests with JSON. apiBrief is the entry point: it hands the request to
 * apiAgentBrief when agentBriefWanted says so, and otherwise builds the task brief itself. Both
 * forms look the project up first, then open its store and sessions database, build the text, and
 * log its size before replying. The agent form also records what it delivered, under the session
 * and name it resolved for the caller.
 */
#include "briefs/briefrest.h"

#include <nlohmann/json.hpp>

#include "base/paging.h"
#include "base/settings.h"
#include "base/text.h"
#include "briefs/assembly.h"
#include "briefs/deliveries.h"
#include "briefs/namedtopics.h"
#include "briefs/taskbrief.h"
#include "knowledge/facts.h"
#include "knowledge/level1.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/agentident.h"
#include "writes/claims.h"

namespace zv::briefs {

namespace {

// The integer of a query value; 0 when absent or not a number, held to
// plus or minus a billion.
int queryInt(const web::Request& r, std::string_view key) {
  const CountRule rule{
      .name = key, .min = -1000000000LL, .max = 1000000000LL, .unreadable = 0, .clampLow = true};
  return static_cast<int>(readCount(r.queryValue(key), rule).value());
}

// The key alone counts, so "file=" with nothing after it gives true.
bool hasQueryKey(const web::Request& r, std::string_view key) {
  for (const web::QueryPair& p : r.query().pairs)
    if (p.key == key) return true;
  return false;
}

// Trims and ignores case, so " OFF " is off; an absent or empty value is not off and leaves code
// in the brief.
bool codeOff(std::string_view v) {
  const std::string s = toLower(trimSpace(v));
  return s == "0" || s == "false" || s == "off";
}

}  // namespace

bool agentBriefWanted(const web::Request& r) {
  if (!trimSpace(r.queryValue("topic")).empty() || !trimSpace(r.queryValue("files")).empty())
    return true;
  if (hasQueryKey(r, "file")) return true;
  return memory::supersedeHistoryFlag(r.queryValue("agent_brief"));
}

void apiAgentBrief(HttpResponse& w, web::Request& r, const std::string& project) {
  apiAgentBrief(w, r, project, nowTime());
}

void apiAgentBrief(HttpResponse& w, web::Request& r, const std::string& project, SysTime now) {
  // An unknown project ends here, before any handle is opened or anything is logged.
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  Result<index::StorePtr> st = h.store(project);
  projects::SessionsDBPtr sdb = h.sdb(project);
  // A store that fails to open becomes null and the brief is still built; it does not fail the
  // request.
  const index::StorePtr store = st ? *st : nullptr;

  AgentBriefOpts o;
  o.Files = splitBriefFiles(r.queryValue("files"));
  // Each file= value may itself hold several files; they are appended after those of files=, and
  // duplicates are not removed here.
  for (const std::string& f : r.queryValues("file"))
    for (std::string& w2 : splitBriefFiles(f))
      o.Files.push_back(std::move(w2));
  writes::ClaimCallerBody body;
  body.session = r.queryValue("session");
  body.subagent = r.queryValue("subagent");
  body.provider = r.queryValue("provider");
  writes::ClaimCallerIdent who =
      writes::claimCaller(p->Path, web::agentSessionOfRequest(r), web::resolveAgentName(r), body);
  o.Session = who.session;
  o.Name = who.agent;
  o.CodeTokens = queryInt(r, "code_tokens");
  // Has to come after code_tokens is read: with code=off&code_tokens=3000 the result must be -1,
  // not 3000.
  if (codeOff(r.queryValue("code"))) o.CodeTokens = -1;
  o.Chars = queryInt(r, "chars");
  o.Topic = r.queryValue("topic");
  o.Intent = r.queryValue("q");
  o.Query = o.Intent;
  o.History = memory::supersedeHistoryFlag(r.queryValue("history"));
  o.NamedTopics = briefNamedTopics(sdb, o.Intent);
  o.Fast = false;

  bool codeDropped = false;
  AgentBrief b = buildAgentBrief(store, sdb, p->Path, o, now, &codeDropped);
  const bool textForm = toLower(r.queryValue("format")) == "text";

  // Sits before the dry check, so a dry request still logs its served size.
  briefServed(sdb, "brief", agentBriefServedQuery(b.Topic, b.Requested),
              projects::determineSender(r), b.Text.size());

  if (!memory::supersedeHistoryFlag(r.queryValue("dry"))) {
    // The text form hands out the text alone: code left out of it for want of
    // room was never given, so it is not recorded as delivered.
    if (!(textForm && codeDropped))
      briefCodeRecord(sdb, o.Session, o.Name, deliveredSyms(b.Shown), now);
    // Collects the IDs of everything listed in the brief, skipping entries without one; with no
    // IDs at all the call below is not made.
    std::vector<std::string> ids;
    for (const auto* list : {&b.Decisions, &b.Traps, &b.Rules, &b.Facts})
      for (const BriefItem& it : *list)
        if (!it.ID.empty()) ids.push_back(it.ID);
    for (const BriefCodemap& c : b.Codemaps)
      if (!c.ID.empty()) ids.push_back(c.ID);
    if (!ids.empty()) knowledge::level1Seen(sdb, ids, now);
  }

  if (textForm) {
    Json out = Json::object();
    out["format"] = "text";
    // This is the length in bytes, so "é" counts as 2.
    out["chars"] = b.Text.size();
    out["text"] = b.Text;
    writeJSON(w, out);
    return;
  }
  writeJSON(w, agentBriefToJson(b));
}

void apiBrief(HttpResponse& w, web::Request& r, const std::string& project) {
  apiBrief(w, r, project, nowTime());
}

void apiBrief(HttpResponse& w, web::Request& r, const std::string& project, SysTime now) {
  if (agentBriefWanted(r)) {
    apiAgentBrief(w, r, project, now);
    return;
  }
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::ProjectHandles& h = projects::services().handles();
  Result<index::StorePtr> st = h.store(project);
  projects::SessionsDBPtr sdb = h.sdb(project);
  const std::vector<std::string> qs = r.queryValues("q");
  const std::vector<std::string> langs = r.queryValues("lang");
  // Without a q= the task is the empty string and a brief is still built; a missing lang= is
  // passed on as empty in the same way.
  const std::string task = qs.empty() ? std::string() : qs.front();
  const std::string lang = langs.empty() ? std::string() : langs.front();
  const std::string text =
      buildBrief(st ? *st : nullptr, sdb, p->Path, task, lang, kTaskBriefBudget, now);
  briefServed(sdb, "brief", task, projects::determineSender(r), text.size());
  Json out = Json::object();
  out["q"] = task;
  out["chars"] = text.size();
  out["text"] = text;
  writeJSON(w, out);
}

}  // namespace zv::briefs
