#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "kv/kv.h"
#include "projects/services.h"
#include "reports/agentreports.h"
#include "reports/jsonat.h"
#include "reports/reportdecode.h"

namespace zv::reports {

namespace {

struct ReportsLock {
  std::mutex mu;
};

SysTime timeAt(const Json& j, const char* k) {
  Result<SysTime> t = parseStoreTime(textAt(j, k));
  return t ? *t : SysTime{};
}

std::map<std::string, int64_t> countsAt(const Json& j, const char* k) {
  std::map<std::string, int64_t> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e)
    if (e.value().is_number())
      out[e.key()] = e.value().is_number_integer() ? e.value().get<int64_t>()
                                                   : static_cast<int64_t>(e.value().get<double>());
  return out;
}

}  // namespace

std::mutex& reportsMu() {
  return projects::services().state<ReportsLock>().mu;
}

std::string sessionReportID(std::string_view code) {
  return "r_" + std::string(code);
}

std::string reportNotesOf(const AgentReport& r) {
  return r.Notes.empty() ? r.Note : r.Notes;
}

std::string agentReportKey(SysTime ts, std::string_view id) {
  return fmt::format("{:019d}:{}", unixNano(ts), id);
}

SessionWork sessionWorkFromJson(const Json& j) {
  SessionWork w;
  if (!j.is_object()) return w;
  w.Kind = textAt(j, "kind");
  w.Session = textAt(j, "session");
  w.Who = textAt(j, "who");
  w.Parent = textAt(j, "parent");
  w.SubType = textAt(j, "sub_type");
  w.AgentType = textAt(j, "agent_type");
  w.Task = textAt(j, "task");
  w.Start = timeAt(j, "start");
  w.End = timeAt(j, "end");
  w.Ended = boolAt(j, "ended");
  w.DurationMin = floatAt(j, "duration_min");
  w.Steps = intAt(j, "steps");
  w.Zorvane = intAt(j, "zorvane");
  w.Direct = intAt(j, "direct");
  w.Tools = countsAt(j, "tools");
  w.Reads = intAt(j, "reads");
  w.Shell = intAt(j, "shell_reads");
  w.Files = intAt(j, "files_read");
  w.Rereads = intAt(j, "rereads");
  w.RereadLn = intAt(j, "reread_lines");
  if (auto it = j.find("reread_files"); it != j.end() && it->is_array())
    for (const Json& f : *it) {
      if (!f.is_object()) continue;
      WorkFile wf;
      wf.File = textAt(f, "file");
      wf.Reads = intAt(f, "reads");
      wf.Rereads = intAt(f, "rereads");
      wf.Lines = intAt(f, "lines");
      w.Reread.push_back(std::move(wf));
    }
  w.Commands = intAt(j, "commands");
  w.Searches = intAt(j, "searches");
  w.Edits = intAt(j, "edits");
  w.Edited = intAt(j, "files_edited");
  w.Errors = intAt(j, "errors");
  w.HookRows = intAt(j, "hook_rows");
  if (auto it = j.find("tokens"); it != j.end() && it->is_array())
    for (const Json& t : *it) {
      if (!t.is_object()) continue;
      WorkTokens wt;
      wt.Provider = textAt(t, "provider");
      wt.Models = textsAt(t, "models");
      wt.Turns = intAt(t, "turns");
      wt.Input = intAt(t, "input");
      wt.CacheWrite = intAt(t, "cache_write");
      wt.CacheRead = intAt(t, "cache_read");
      wt.Output = intAt(t, "output");
      wt.Total = intAt(t, "total");
      wt.CostUSD = floatAt(t, "cost_usd");
      wt.CostKnown = boolAt(t, "cost_known");
      w.Tokens.push_back(std::move(wt));
    }
  w.Tasks = textsAt(j, "tasks");
  w.Claims = intAt(j, "claims");
  w.Conflicts = intAt(j, "conflicts");
  w.Children = textsAt(j, "children");
  return w;
}

Json agentReportToJson(const AgentReport& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["ts"] = formatStoreTime(r.TS);
  j["day"] = r.Day;
  j["agent"] = r.Agent;
  if (!r.Session.empty()) j["session"] = r.Session;
  if (!r.Topic.empty()) j["topic"] = r.Topic;
  if (!r.Memory.empty()) j["memory"] = r.Memory;
  j["vote"] = r.Vote;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  if (!r.Useful.empty()) j["useful"] = r.Useful;
  if (!r.Bugs.empty()) j["bugs"] = r.Bugs;
  if (!r.Saved.empty()) j["saved"] = r.Saved;
  if (!r.Note.empty()) j["note"] = r.Note;
  if (!r.Calls.empty()) {
    Json c = Json::object();
    for (const auto& [k, n] : r.Calls)
      c[k] = n;
    j["calls"] = std::move(c);
  }
  j["calls_total"] = r.CallsTotal;
  if (!r.Source.empty()) j["source"] = r.Source;
  j["updated"] = formatStoreTime(r.Updated);
  if (r.Work) j["work"] = sessionWorkToJson(*r.Work);
  return j;
}

Result<AgentReport> agentReportFromJson(const Json& j) {
  if (!j.is_object()) return Status::corruption("agent report: not an object");
  AgentReport r;
  r.ID = textAt(j, "id");
  r.TS = timeAt(j, "ts");
  r.Day = textAt(j, "day");
  r.Agent = textAt(j, "agent");
  r.Session = textAt(j, "session");
  r.Topic = textAt(j, "topic");
  r.Memory = textAt(j, "memory");
  r.Vote = intAt(j, "vote");
  r.Notes = textAt(j, "notes");
  r.Useful = textsAt(j, "useful");
  r.Bugs = textsAt(j, "bugs");
  r.Saved = textAt(j, "saved");
  r.Note = textAt(j, "note");
  r.Calls = countsAt(j, "calls");
  r.CallsTotal = intAt(j, "calls_total");
  r.Source = textAt(j, "source");
  r.Updated = timeAt(j, "updated");
  if (auto it = j.find("work"); it != j.end() && it->is_object()) r.Work = sessionWorkFromJson(*it);
  return r;
}

std::optional<AgentReport> getAgentReportByID(const SessionsDBPtr& sdb, std::string_view id) {
  if (!sdb || id.empty()) return std::nullopt;
  std::optional<AgentReport> out;
  (void)sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* idx = tx.bucket(kReportsIDBucket);
    kv::Bucket* b = tx.bucket(kReportsBucket);
    if (!idx || !b) return Status::ok();
    std::optional<std::string> key = idx->get(id);
    if (!key) return Status::ok();
    std::optional<std::string> v = b->get(*key);
    if (v) out = decodeAgentReport(*v);
    return Status::ok();
  });
  return out;
}

Status upsertAgentReport(const SessionsDBPtr& sdb, AgentReport& r) {
  if (!sdb || !sdb->sessions()) return Status::error("no project store");
  return sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kReportsBucket);
    if (!b) return b.status();
    Result<kv::Bucket*> idx = tx.createBucketIfNotExists(kReportsIDBucket);
    if (!idx) return idx.status();
    std::string key;
    if (std::optional<std::string> k = (*idx)->get(r.ID)) {
      key = *k;
      if (std::optional<std::string> v = (*b)->get(key))
        if (std::optional<AgentReport> old = decodeAgentReport(*v)) {
          r.TS = old->TS;
          r.Day = old->Day;
        }
    } else {
      key = agentReportKey(r.TS, r.ID);
      if (Status st = (*idx)->put(r.ID, key); !st.isOk()) return st;
    }
    return (*b)->put(key, encodeJSON(agentReportToJson(r)));
  });
}

std::vector<AgentReport> listAgentReports(const SessionsDBPtr& sdb, SysTime since) {
  std::vector<AgentReport> out;
  if (!sdb || !sdb->sessions()) return out;
  (void)sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kReportsBucket);
    if (!b) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool at = c->last(); at; at = c->prev()) {
      std::optional<AgentReport> r = decodeAgentReport(c->value());
      if (!r) continue;
      if (since != SysTime{} && r->TS < since) break;
      out.push_back(std::move(*r));
    }
    return Status::ok();
  });
  return out;
}

SysTime lastReportTimeOf(const SessionsDBPtr& sdb, const std::vector<std::string>& names,
                         SysTime now) {
  std::vector<std::string> want;
  for (const std::string& n : names)
    if (std::string k = asciiLower(trimSpace(n)); !k.empty()) want.push_back(std::move(k));
  if (want.empty()) return SysTime{};
  auto has = [&](std::string_view s) {
    const std::string k = asciiLower(s);
    return std::find(want.begin(), want.end(), k) != want.end();
  };
  for (const AgentReport& r : listAgentReports(sdb, now - std::chrono::hours(24 * 7)))
    if (has(r.Agent) || (!r.Session.empty() && has(r.Session))) return r.TS;
  return SysTime{};
}

}  // namespace zv::reports
