// The session tree's records as JSON, keys in the records' order.
#include <nlohmann/json.hpp>

#include "sessiontree/sessiontree.h"

namespace zv::sessiontree {

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. Every non-empty result of stEventKind appears here, so a kind added there belongs here
// too.
const std::vector<std::string>& stKinds() {
  static const std::vector<std::string> kinds = {
      "session_start", "brief",      "read",         "grep",   "edit",     "document",
      "command",       "git",        "zorvane_call", "diary",  "decision", "trap",
      "fact",          "doc_change", "task",         "claim",  "conflict", "alert",
      "report",        "error",      "provider",     "system", "reminder", "session_end"};
  return kinds;
}

namespace {

// Times in these records all pass through here, which keeps them in one text format.
Json timeJSON(SysTime t) {
  return formatStoreTime(t);
}

// An empty list gives [] and not null; callers that want the key absent test for that first.
Json textList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v)
    a.push_back(s);
  return a;
}

}  // namespace

Json stLinkToJson(const STLink& l) {
  Json j = Json::object();
  j["tab"] = l.Tab;
  if (!l.ID.empty()) j["id"] = l.ID;
  if (!l.File.empty()) j["file"] = l.File;
  if (l.Line != 0) j["line"] = l.Line;
  return j;
}

// The ID, time, kind and action are written even when empty, while the other texts are left out.
Json stEvToJson(const STEv& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["ts"] = timeJSON(e.TS);
  j["kind"] = e.Kind;
  j["action"] = e.Action;
  if (!e.ObjectID.empty()) j["object_id"] = e.ObjectID;
  if (!e.Summary.empty()) j["summary"] = e.Summary;
  if (!e.Agent.empty()) j["agent"] = e.Agent;
  if (!e.Author.empty()) j["author"] = e.Author;
  return j;
}

// Members that are empty, zero or false are left out, so a reader must treat a missing key as that
// default. A measured duration of 0 therefore looks the same as none.
Json stNodeToJson(const STNode& n) {
  Json j = Json::object();
  j["at"] = timeJSON(n.At);
  j["last"] = timeJSON(n.Last);
  j["kind"] = n.Kind;
  j["title"] = n.Title;
  if (!n.Detail.empty()) j["detail"] = n.Detail;
  if (!n.Severity.empty()) j["severity"] = n.Severity;
  if (!n.Tool.empty()) j["tool"] = n.Tool;
  if (!n.File.empty()) j["file"] = n.File;
  if (!n.Range.empty()) j["range"] = n.Range;
  if (n.From != 0) j["from"] = n.From;
  if (n.To != 0) j["to"] = n.To;
  if (n.Reread) j["reread"] = true;
  if (!n.Claim.empty()) j["claim"] = n.Claim;
  if (!n.ClaimBy.empty()) j["claim_by"] = n.ClaimBy;
  if (n.Count != 0) j["count"] = n.Count;
  if (!n.Items.empty()) {
    Json a = Json::array();
    // Items are nodes themselves, so this recurses as deep as they are nested.
    for (const STNode& it : n.Items)
      a.push_back(stNodeToJson(it));
    j["items"] = std::move(a);
  }
  if (n.DurMS != 0) j["dur_ms"] = n.DurMS;
  if (n.Tokens != 0) j["tokens"] = n.Tokens;
  if (!n.Outcome.empty()) j["outcome"] = n.Outcome;
  if (!n.Refs.empty()) j["refs"] = textList(n.Refs);
  if (!n.Who.empty()) j["who"] = n.Who;
  if (n.Team) j["team"] = true;
  if (n.Link) j["link"] = stLinkToJson(*n.Link);
  if (n.Ev) j["ev"] = stEvToJson(*n.Ev);
  return j;
}

// The counters are written even at 0, so a reader can use them without a check. The vote differs:
// 0 is left out and reads as no vote.
Json stReportToJson(const STReport& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  if (r.Vote != 0) j["vote"] = r.Vote;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  if (!r.Source.empty()) j["source"] = r.Source;
  j["steps"] = r.Steps;
  j["zorvane"] = r.Zorvane;
  j["direct"] = r.Direct;
  j["reads"] = r.Reads;
  j["rereads"] = r.Rereads;
  j["edits"] = r.Edits;
  j["commands"] = r.Commands;
  j["searches"] = r.Searches;
  j["errors"] = r.Errors;
  j["claims"] = r.Claims;
  j["conflicts"] = r.Conflicts;
  if (!r.Tasks.empty()) j["tasks"] = textList(r.Tasks);
  j["hook_rows"] = r.HookRows;
  return j;
}

Json stSessionToJson(const STSession& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["agent"] = s.Agent;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (s.Sub) j["sub"] = true;
  if (!s.SubType.empty()) j["sub_type"] = s.SubType;
  if (!s.Parent.empty()) j["parent"] = s.Parent;
  if (!s.Provider.empty()) j["provider"] = s.Provider;
  if (!s.AgentType.empty()) j["agent_type"] = s.AgentType;
  if (!s.Model.empty()) j["model"] = s.Model;
  j["start"] = timeJSON(s.Start);
  j["end"] = timeJSON(s.End);
  if (!s.StartedOn.empty()) j["started_on"] = s.StartedOn;
  // Written in both states, unlike the flags around it, which appear only when true.
  j["open"] = s.Open;
  if (s.Person) j["person"] = true;
  if (s.Team) j["team"] = true;
  j["duration_min"] = s.DurationMin;
  if (s.Tokens != 0) j["tokens"] = s.Tokens;
  // An amount of 0 is left out, so cost_known without cost_usd stands for a known cost of zero,
  // and neither key for no known cost.
  if (s.CostUSD != 0) j["cost_usd"] = s.CostUSD;
  if (s.CostKnown) j["cost_known"] = true;
  if (s.Report) j["report"] = stReportToJson(*s.Report);
  if (s.Task) j["task"] = stTaskToJson(*s.Task);
  // Stays an object even with no counts, giving {} and not a missing key.
  Json counts = Json::object();
  for (const auto& [k, v] : s.Counts)
    counts[k] = v;
  j["counts"] = std::move(counts);
  j["nodes_total"] = s.NodesTotal;
  if (s.More) j["more"] = true;
  // The nodes array is present even when empty, whereas children below appears only if there are
  // any.
  Json nodes = Json::array();
  for (const STNode& n : s.Nodes)
    nodes.push_back(stNodeToJson(n));
  j["nodes"] = std::move(nodes);
  if (!s.Children.empty()) {
    Json a = Json::array();
    // Each child is written as a full session, with its own nodes and children.
    for (const STSession& c : s.Children)
      a.push_back(stSessionToJson(c));
    j["children"] = std::move(a);
  }
  return j;
}

Json stDayToJson(const STDay& d) {
  Json j = Json::object();
  j["date"] = d.Date;
  Json sessions = Json::array();
  for (const STSession& s : d.Sessions)
    sessions.push_back(stSessionToJson(s));
  j["sessions"] = std::move(sessions);
  // Keeps two cases apart: a list that is set but empty gives [], one that is not set gives null.
  // The key itself is present either way.
  if (d.System) {
    Json a = Json::array();
    for (const STNode& n : *d.System)
      a.push_back(stNodeToJson(n));
    j["system"] = std::move(a);
  } else {
    j["system"] = nullptr;
  }
  if (d.SystemTotal != 0) j["system_total"] = d.SystemTotal;
  return j;
}

// Top of the chain: the view writes its days, each day its sessions, each session its nodes and
// children.
Json stViewToJson(const STView& v) {
  Json j = Json::object();
  j["project"] = v.Project;
  j["day"] = v.Day;
  j["at"] = timeJSON(v.At);
  j["kinds"] = textList(v.Kinds);
  // The same rule as a day's system list: null when no days are set, [] when set but empty.
  if (v.Days) {
    Json a = Json::array();
    for (const STDay& d : *v.Days)
      a.push_back(stDayToJson(d));
    j["days"] = std::move(a);
  } else {
    j["days"] = nullptr;
  }
  if (v.Cached) j["cached"] = true;
  return j;
}

}  // namespace zv::sessiontree
