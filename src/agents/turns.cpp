/*
 * Turns model calls into records and back: it reads them out of a transcript, and writes and
 * decodes their stored JSON. The transcript parser handles one line at a time, rejecting most by a
 * plain text search before parsing JSON, then derives a key and merges the turn into a map. Lines
 * with the same key thus end up as one turn. Transcript members are looked up by exact name,
 * stored ones without regard to case.
 */
#include "agents/turns.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/hash.h"

namespace zv::agents {

namespace {

// A missing, non-string or unreadable time gives SysTime{}, which the callers below treat as "no
// time".
SysTime timeText(const Json& j, std::string_view k) {
  const Json* v = findKey(j, k);
  if (v == nullptr || !v->is_string()) return SysTime{};
  auto t = parseStoreTime(v->get<std::string>());
  return t ? *t : SysTime{};
}

// Fractions are cut toward zero (12.9 gives 12); a missing member or one of another type counts as
// 0.
int64_t intOf(const Json& j, std::string_view k) {
  const Json* v = findKey(j, k);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return 0;
}

std::string textOf(const Json& j, std::string_view k) {
  const Json* v = findKey(j, k);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Members left out here decode to the same defaults. A new member must be added to both decoders:
// the fast one skips names it does not know, so the value would be lost without an error.
Json agentTurnToJson(const AgentTurn& t) {
  Json j = Json::object();
  j["k"] = t.Key;
  j["th"] = t.Thread;
  j["ts"] = formatStoreTime(t.TS);
  if (!t.Model.empty()) j["m"] = t.Model;
  j["in"] = t.In;
  j["out"] = t.Out;
  j["cw5"] = t.CW5;
  j["cw1h"] = t.CW1h;
  j["cr"] = t.CR;
  if (t.Restart) j["rs"] = true;
  if (t.Inval) j["inv"] = true;
  if (!t.Cause.empty()) j["cause"] = t.Cause;
  if (t.GapMin != 0) j["gap"] = t.GapMin;
  return j;
}

// Only unparseable text or a non-object is an error; an unreadable "ts" just leaves the time
// unset.
Result<AgentTurn> decodeAgentTurn(std::string_view text) {
  auto p = parseJSON(text);
  if (!p) return p.status().wrap("agent turn");
  const Json& j = *p;
  if (!j.is_object()) return Status::invalidArgument("agent turn: not an object");
  AgentTurn t;
  t.Key = getStringCI(j, "k");
  t.Thread = getStringCI(j, "th");
  if (const Json* v = findKeyCI(j, "ts"); v != nullptr && v->is_string())
    if (auto x = parseStoreTime(v->get<std::string>())) t.TS = *x;
  t.Model = getStringCI(j, "m");
  t.In = getIntCI(j, "in");
  t.Out = getIntCI(j, "out");
  t.CW5 = getIntCI(j, "cw5");
  t.CW1h = getIntCI(j, "cw1h");
  t.CR = getIntCI(j, "cr");
  t.Restart = getBoolCI(j, "rs");
  t.Inval = getBoolCI(j, "inv");
  t.Cause = getStringCI(j, "cause");
  t.GapMin = getNumberCI(j, "gap");
  return t;
}

// Hashes "m1|r1" for message m1 and request r1, or "u|" plus the uuid when there is no message ID,
// and keeps the first 16 hex digits. Stored keys depend on this exact form.
std::string agentTurnKey(std::string_view messageID, std::string_view requestID,
                         std::string_view uuid) {
  std::string in;
  if (!messageID.empty()) {
    in.append(messageID).append("|").append(requestID);
  } else {
    in.append("u|").append(uuid);
  }
  return sha256Hex(in).substr(0, 16);
}

void agentMergeTurn(std::map<std::string, AgentTurn>& turns, const AgentTurn& t) {
  auto it = turns.find(t.Key);
  if (it == turns.end()) {
    turns.emplace(t.Key, t);
    return;
  }
  agentMergeTurnInto(it->second, t);
}

// Takes the larger count instead of adding, so reading a line twice changes nothing: Out 3
// followed by 9 gives 9, not 12. Thread, model and the remaining members stay as first seen.
void agentMergeTurnInto(AgentTurn& s, const AgentTurn& t) {
  s.In = std::max(s.In, t.In);
  s.Out = std::max(s.Out, t.Out);
  s.CW5 = std::max(s.CW5, t.CW5);
  s.CW1h = std::max(s.CW1h, t.CW1h);
  s.CR = std::max(s.CR, t.CR);
  // Keeps the earliest known time; an unset one never replaces a set one.
  if (s.TS == SysTime{} || (t.TS != SysTime{} && t.TS < s.TS)) s.TS = t.TS;
}

ClaudeParseResult agentParseClaude(const ByteSource& src, std::string_view thread) {
  ClaudeParseResult out;
  ClaudeParse& p = out.parse;
  auto line = [&](std::string_view l) {
    // The text may merely occur inside a message, so the parsed type and subtype decide; otherwise
    // the line goes on to the usage checks.
    if (l.find("compact_boundary") != std::string_view::npos) {
      auto j = parseJSON(l);
      if (j && j->is_object() && textOf(*j, "type") == "system" &&
          textOf(*j, "subtype") == "compact_boundary") {
        SysTime at = timeText(*j, "timestamp");
        if (at != SysTime{}) p.compactions.push_back(at);
        return;
      }
    }
    if (l.find("\"usage\"") == std::string_view::npos ||
        l.find("\"assistant\"") == std::string_view::npos)
      return;
    auto j = parseJSON(l);
    if (!j || !j->is_object() || textOf(*j, "type") != "assistant") return;
    const Json* msg = findKey(*j, "message");
    if (msg == nullptr || !msg->is_object()) return;
    const Json* usage = findKey(*msg, "usage");
    if (usage == nullptr || !usage->is_object()) return;
    std::string model = textOf(*msg, "model");
    if (model.empty() || model[0] == '<') return;
    AgentTurn t;
    t.Thread = std::string(thread);
    // Only the main thread is split up by sidechain; for any other thread the caller's name
    // stands.
    if (thread == "main") {
      const Json* side = findKey(*j, "isSidechain");
      if (side != nullptr && side->is_boolean() && side->get<bool>()) {
        std::string agent = textOf(*j, "agentId");
        t.Thread = agent.empty() ? "sidechain" : "agent-" + agent;
      }
    }
    t.Key = agentTurnKey(textOf(*msg, "id"), textOf(*j, "requestId"), textOf(*j, "uuid"));
    t.TS = timeText(*j, "timestamp");
    t.Model = model;
    t.In = intOf(*usage, "input_tokens");
    t.Out = intOf(*usage, "output_tokens");
    // Splits the cache-write total: 1000 with 300 for one hour gives CW1h 300 and CW5 700. Without
    // a breakdown all of it is CW5. The cap keeps CW5 from going negative: a total of 100 with 300
    // gives 100 and 0.
    int64_t cw = intOf(*usage, "cache_creation_input_tokens");
    const Json* cc = findKey(*usage, "cache_creation");
    if (cc != nullptr && cc->is_object())
      t.CW1h = std::min(cw, intOf(*cc, "ephemeral_1h_input_tokens"));
    t.CW5 = cw - t.CW1h;
    t.CR = intOf(*usage, "cache_read_input_tokens");
    agentMergeTurn(p.turns, t);
  };
  LinesRead n = usageEachLine(src, line);
  // Set even when reading failed, so the turns gathered so far are returned along with the status.
  p.consumed = n.consumed;
  out.status = n.status;
  return out;
}

}  // namespace zv::agents
