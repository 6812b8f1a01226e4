/*
 * Converts task and read records to JSON and back, and builds the keys under which reads are
 * stored. Writing is strict about which fields may be left out, while reading is lenient: only
 * text that does not parse, or is not an object, is an error. A field added to a record has to be
 * handled in both directions, or it is lost when the record is next loaded.
 */
#include "agents/taskrecord.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "agents/jsonfields.h"

namespace zv::agents {

namespace {

// A missing, non-text or unreadable time becomes the zero time, which also stands for "not set",
// so one bad time does not make the whole record undecodable.
SysTime timeOf(const Json& j, std::string_view k) {
  const Json* v = findKeyCI(j, k);
  if (v == nullptr || !v->is_string()) return SysTime{};
  auto t = parseStoreTime(v->get<std::string>());
  return t ? *t : SysTime{};
}

}  // namespace

// Fields written with putText are left out when empty; those assigned directly are always present,
// even when zero.
Json agentTaskToJson(const AgentTask& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["kind"] = t.Kind;
  putText(j, "session_id", t.SessionID);
  putText(j, "provider_session", t.ProviderSession);
  j["started_by"] = t.StartedBy;
  putText(j, "started_by_id", t.StartedByID);
  putText(j, "agent_type", t.AgentType);
  putText(j, "provider", t.Provider);
  putText(j, "model", t.Model);
  putText(j, "project_id", t.ProjectID);
  j["root"] = t.Root;
  putText(j, "description", t.Description);
  putText(j, "brief", t.Brief);
  j["status"] = t.Status;
  putText(j, "status_note", t.StatusNote);
  j["created"] = formatStoreTime(t.Created);
  j["updated"] = formatStoreTime(t.Updated);
  j["ended"] = formatStoreTime(t.Ended);
  if (!t.Files.empty()) {
    Json files = Json::array();
    for (const AgentTrackFile& f : t.Files)
      files.push_back(Json{{"path", f.Path},
                           {"thread", f.Thread},
                           {"offset", f.Offset},
                           {"size", f.Size},
                           {"mod", f.Mod}});
    j["files"] = std::move(files);
  }
  if (!t.Compactions.empty()) {
    Json c = Json::array();
    for (SysTime x : t.Compactions)
      c.push_back(formatStoreTime(x));
    j["compactions"] = std::move(c);
  }
  j["turns"] = t.Turns;
  j["prompts"] = t.Prompts;
  j["tokens"] = usageTokensToJson(t.Tokens);
  // Rounds to six decimals, so a stored cost differs slightly from the one in memory: 0.12345678
  // becomes 123456.78, then 123457, and is written as 0.123457.
  j["cost_usd"] = std::round(t.CostUSD * 1e6) / 1e6;
  j["cost_known"] = t.CostKnown;
  j["restarts"] = t.Restarts;
  j["first_turn"] = formatStoreTime(t.FirstTurn);
  j["last_turn"] = formatStoreTime(t.LastTurn);
  if (t.LastContext != 0) j["last_context"] = t.LastContext;
  if (t.TTL1h) j["ttl_1h"] = true;
  j["reads"] = t.Reads;
  j["read_chars"] = t.ReadChars;
  j["checkpoints"] = t.Checkpoints;
  j["last_checkpoint"] = formatStoreTime(t.LastCheckpoint);
  j["points_given"] = t.PointsGiven;
  j["reports"] = t.Reports;
  return j;
}

std::string encodeAgentTask(const AgentTask& t) {
  return encodeJSON(agentTaskToJson(t));
}

// Does not check the values it reads: a record without an id or with an unknown status still
// decodes, so callers must not take success as proof of a complete task.
Result<AgentTask> decodeAgentTask(std::string_view text) {
  auto p = parseJSON(text);
  if (!p) return p.status().wrap("agent task");
  const Json& j = *p;
  if (!j.is_object()) return Status::invalidArgument("agent task: not an object");
  AgentTask t;
  auto txt = [&](const char* k) { return getStringCI(j, k); };
  auto num = [&](const char* k) { return getIntCI(j, k); };
  t.ID = txt("id");
  t.Kind = txt("kind");
  t.SessionID = txt("session_id");
  t.ProviderSession = txt("provider_session");
  t.StartedBy = txt("started_by");
  t.StartedByID = txt("started_by_id");
  t.AgentType = txt("agent_type");
  t.Provider = txt("provider");
  t.Model = txt("model");
  t.ProjectID = txt("project_id");
  t.Root = txt("root");
  t.Description = txt("description");
  t.Brief = txt("brief");
  t.Status = txt("status");
  t.StatusNote = txt("status_note");
  t.Created = timeOf(j, "created");
  t.Updated = timeOf(j, "updated");
  t.Ended = timeOf(j, "ended");
  if (const Json* f = findKeyCI(j, "files"); f != nullptr && f->is_array()) {
    for (const Json& e : *f) {
      // Entries that are not objects are skipped, so the list can come back shorter than it was
      // stored.
      if (!e.is_object()) continue;
      t.Files.push_back(AgentTrackFile{getStringCI(e, "path"), getStringCI(e, "thread"),
                                       getIntCI(e, "offset"), getIntCI(e, "size"),
                                       getIntCI(e, "mod")});
    }
  }
  if (const Json* c = findKeyCI(j, "compactions"); c != nullptr && c->is_array()) {
    for (const Json& e : *c) {
      if (!e.is_string()) continue;
      // Unlike the single time fields, an unreadable time is dropped here, as a zero entry would
      // count as a compaction that never took place.
      if (auto x = parseStoreTime(e.get<std::string>())) t.Compactions.push_back(*x);
    }
  }
  t.Turns = num("turns");
  t.Prompts = num("prompts");
  // The token object is written by the usage area's usageTokensToJson but read here key by key, so
  // the two must agree on the names. Without an object under "tokens" the counts keep their
  // defaults.
  if (const Json* k = findKeyCI(j, "tokens"); k != nullptr && k->is_object()) {
    t.Tokens.Input = getIntCI(*k, "input");
    t.Tokens.Output = getIntCI(*k, "output");
    t.Tokens.CacheWrite = getIntCI(*k, "cache_write");
    t.Tokens.CacheWrite1h = getIntCI(*k, "cache_write_1h");
    t.Tokens.CacheRead = getIntCI(*k, "cache_read");
    t.Tokens.Reasoning = getIntCI(*k, "reasoning");
  }
  t.CostUSD = getNumberCI(j, "cost_usd");
  t.CostKnown = getBoolCI(j, "cost_known");
  t.Restarts = num("restarts");
  t.FirstTurn = timeOf(j, "first_turn");
  t.LastTurn = timeOf(j, "last_turn");
  t.LastContext = num("last_context");
  t.TTL1h = getBoolCI(j, "ttl_1h");
  t.Reads = num("reads");
  t.ReadChars = num("read_chars");
  t.Checkpoints = num("checkpoints");
  t.LastCheckpoint = timeOf(j, "last_checkpoint");
  t.PointsGiven = num("points_given");
  t.Reports = num("reports");
  return t;
}

// Copies the fields without judging them; agentTaskCreate does the checks. That function also
// takes the root as an argument of its own and does not look at Root.
AgentTaskRequest agentTaskRequestFromJson(const Json& j) {
  AgentTaskRequest r;
  r.Root = getStringCI(j, "root");
  r.StartedBy = getStringCI(j, "started_by");
  r.StartedByID = getStringCI(j, "started_by_id");
  r.AgentType = getStringCI(j, "agent_type");
  r.Provider = getStringCI(j, "provider");
  r.Model = getStringCI(j, "model");
  r.ProviderSession = getStringCI(j, "provider_session");
  r.Description = getStringCI(j, "description");
  r.Brief = getStringCI(j, "brief");
  return r;
}

Json agentReadToJson(const AgentRead& r) {
  Json j = Json::object();
  j["ts"] = formatStoreTime(r.TS);
  putText(j, "th", r.Thread);
  j["path"] = r.Path;
  j["hash"] = r.Hash;
  j["from"] = r.From;
  j["to"] = r.To;
  j["chars"] = r.Chars;
  return j;
}

// As lenient as decodeAgentTask: a wrong field does not reject the read, only broken JSON or a
// non-object does.
Result<AgentRead> decodeAgentRead(std::string_view text) {
  auto p = parseJSON(text);
  if (!p) return p.status().wrap("agent read");
  const Json& j = *p;
  if (!j.is_object()) return Status::invalidArgument("agent read: not an object");
  AgentRead r;
  r.TS = timeOf(j, "ts");
  r.Thread = getStringCI(j, "th");
  r.Path = getStringCI(j, "path");
  r.Hash = getStringCI(j, "hash");
  r.From = getIntCI(j, "from");
  r.To = getIntCI(j, "to");
  r.Chars = getIntCI(j, "chars");
  return r;
}

// The zero padding makes text order equal time order; unpadded, "10" would sort before "9".
// Nineteen digits hold the largest 64-bit value, 9223372036854775807, and 32 bytes leave room for
// a sign and the terminator. The order holds for times from 1970 on. The same task and time always
// give the same key.
std::string agentReadKey(std::string_view taskID, SysTime ts) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%019lld", static_cast<long long>(unixNano(ts)));
  return std::string(taskID) + "|" + buf;
}

}  // namespace zv::agents
