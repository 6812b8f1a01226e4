/*
 * Ties the work of sub-agents to child sessions and finds out which models sessions and threads
 * ran on. A child is addressed by a code computed from the parent's agent type, the parent's host
 * session and the sub-agent id, so creating, looking up and updating reach the same record without
 * a stored link. Its model comes first from its own transcript and later from the turns grouped by
 * thread. File reading stays outside the registry lock, and decisions taken before an update are
 * checked again inside it.
 */
#include "agents/subagents.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "platform/paths.h"

namespace zv::agents {

namespace {

// Parent "abc" and sub-agent "7" give "abc#7". Valid ids cannot contain "#", so the last one
// always marks where the id begins.
std::string childHostID(const AgentSession& parent, std::string_view id) {
  return parent.ProviderSession + "#" + std::string(id);
}

// Turns away any name beginning with "<", which is wider than agentTurnsModel, where just the
// exact "<synthetic>" is skipped.
bool modelUsable(const std::string& m) {
  return !m.empty() && m[0] != '<';
}

}  // namespace

// The cut comes before the check, so an odd character beyond byte 64 does no harm. Bytes of
// non-ASCII text fail the range test whether char is signed or not, and the whole type is then
// dropped, not just the character.
std::string cleanSubagentType(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  if (t.size() > 64) t = t.substr(0, 64);
  for (char c : t)
    if (c < ' ' || c > '~') return "";
  return std::string(t);
}

std::optional<AgentSession> agentSubSessionEnsure(const std::string& root, const SessionsDBPtr& sdb,
                                                  std::string_view subagentID,
                                                  std::string_view subagentType,
                                                  const AgentSession& parent, SysTime now) {
  const std::string id(trimSpace(subagentID));
  // Both parent fields are needed: the host session forms the child's id, and the parent's code is
  // the link stored in it.
  if (!agentSubagentIDValid(id) || parent.ID.empty() || parent.ProviderSession.empty())
    return std::nullopt;
  const std::string type = cleanSubagentType(subagentType);
  auto child =
      agentSessionEnsure(root, sdb, parent.AgentType, childHostID(parent, id), "hook", now);
  if (!child) return std::nullopt;
  // The usual case on repeated calls: nothing would change, so no update is made. An empty type is
  // no difference, as it never overwrites a known one.
  if (child->Parent == parent.ID && child->SubagentID == id &&
      (type.empty() || child->SubagentType == type) && child->Status != "ended")
    return agentSessionCanonical(sdb, *child, now);
  // The transcript is read before the change, never under the registry lock.
  std::string model;
  if (child->Parent.empty()) model = agentSubModel(parent.Transcript, id);
  auto up = agentSessionUpdate(sdb, child->ID, [&](AgentSession& s) {
    // Asked again inside the update, since another thread may have taken the child after the check
    // above. Name, machine, user and model are then left as that thread set them.
    const bool first = s.Parent.empty();
    s.Parent = parent.ID;
    s.SubagentID = id;
    if (!type.empty()) s.SubagentType = type;
    if (first) {
      // Uses s.SubagentType, so it has to come after the type is stored: parent "Ann" with type
      // "tester" gives "Ann · tester".
      s.Name = parent.Name + " \xC2\xB7 " + (s.SubagentType.empty() ? "subagent" : s.SubagentType);
      s.Machine = parent.Machine;
      s.User = parent.User;
      s.Model = model;
    }
    // New work by an ended sub-agent reopens its session; reason and end time go too, or an active
    // session would still carry an end.
    if (s.Status == "ended") {
      s.Status = "active";
      s.EndReason.clear();
      s.Ended = SysTime{};
    }
  });
  if (!up) return std::nullopt;
  return agentSessionCanonical(sdb, *up, now);
}

bool agentSubKnown(std::string_view subagentID, const AgentSession& parent) {
  const std::string id(trimSpace(subagentID));
  if (!agentSubagentIDValid(id) || parent.ProviderSession.empty()) return false;
  std::string type = parent.AgentType.empty() ? "other" : parent.AgentType;
  const std::string code = agentSessionCode(type, childHostID(parent, id));
  bool known = false;
  // Just the yes or no leaves the lock, not the pointer, which belongs to the registry state.
  agentRegistryLocked([&](AgentRegistryState& st) { known = st.find(code) != nullptr; });
  return known;
}

std::string agentTurnsModel(const std::map<std::string, AgentTurn>& turns) {
  const AgentTurn* best = nullptr;
  for (const auto& [k, t] : turns) {
    if (t.Model.empty() || t.Model == "<synthetic>") continue;
    // Strictly later, so on equal times the turn with the smaller map key stays.
    if (best == nullptr || t.TS > best->TS) best = &t;
  }
  return best == nullptr ? "" : best->Model;
}

// A dot counts only after the last separator of either kind: "/a/c.jsonl" gives "/a/c", while
// "/a.b/log" is returned unchanged.
std::string agentTranscriptStem(std::string_view transcript) {
  std::string_view base = transcript;
  size_t sep = base.find_last_of("/\\");
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep))
    base = base.substr(0, dot);
  return std::string(base);
}

// The id becomes part of a file name, and the check keeps separators out of it, so the path stays
// inside the subagents folder. As just the head of the file is parsed, the result may be older
// than the model of the last turn in a long transcript.
std::string agentSubModel(std::string_view parentTranscript, std::string_view subagentID) {
  if (parentTranscript.empty() || !platform::isAbsPath(parentTranscript) ||
      !agentSubagentIDValid(subagentID))
    return "";
  const std::string id(trimSpace(subagentID));
  std::string file = agentTranscriptStem(parentTranscript) + "/subagents/agent-" + id + ".jsonl";
  // Regular files only, opened non-blocking, at most the first 4 MiB.
  auto head = readFileHead(file, kAgentSubTranscriptMax);
  if (!head) return "";
  ClaudeParseResult p = agentParseClaude(textByteSource(*head), "agent-" + id);
  return agentTurnsModel(p.parse.turns);
}

void agentSubModelsFromTurns(const SessionsDBPtr& sdb,
                             const std::map<std::string, AgentTurn>& turns,
                             const AgentSession& parent) {
  std::map<std::string, std::map<std::string, AgentTurn>> byThread;
  for (const auto& [k, t] : turns)
    if (hasPrefix(t.Thread, "agent-")) byThread[t.Thread].emplace(k, t);
  for (const auto& [thread, group] : byThread) {
    std::string model = agentTurnsModel(group);
    // Drops the six characters of "agent-", which the grouping above has made sure are there.
    std::string id = thread.substr(6);
    if (model.empty() || !agentSubagentIDValid(id) || parent.ProviderSession.empty()) continue;
    std::string type = parent.AgentType.empty() ? "other" : parent.AgentType;
    const std::string code = agentSessionCode(type, childHostID(parent, id));
    // Compared under the lock but written outside it, which spares an update when the model is
    // unchanged. A child that does not exist leaves this false, so none is created here.
    bool differs = false;
    agentRegistryLocked([&](AgentRegistryState& st) {
      const AgentSession* s = st.find(code);
      differs = s != nullptr && s->Model != model;
    });
    if (!differs) continue;
    agentSessionUpdate(sdb, code, [&](AgentSession& s) {
      // Checked in the update because the code alone does not prove that the record was linked to
      // this parent.
      if (s.Parent == parent.ID) s.Model = model;
    });
  }
}

// A main-thread turn wins even over a later one from a sub-agent: main at 10:00 and agent-x at
// 10:05 give the main model.
std::string agentSessionModelOf(const std::vector<AgentTurn>& turns) {
  const AgentTurn* main = nullptr;
  const AgentTurn* any = nullptr;
  for (const AgentTurn& t : turns) {
    if (!modelUsable(t.Model)) continue;
    if (any == nullptr || t.TS >= any->TS) any = &t;
    if (t.Thread == "main" && (main == nullptr || t.TS >= main->TS)) main = &t;
  }
  if (main != nullptr) return main->Model;
  return any == nullptr ? "" : any->Model;
}

// Turns on A, A, B, A, C collapse to A, B, A, C; the last two are kept, giving "A → C". A model
// that returns after another counts as a new run, and no usable turn gives an empty text.
std::string agentDayModels(const std::vector<AgentTurn>& turns, std::string_view thread,
                           SysTime from, SysTime to) {
  std::vector<const AgentTurn*> kept;
  for (const AgentTurn& t : turns)
    if (t.Thread == thread && modelUsable(t.Model) && t.TS >= from && t.TS < to) kept.push_back(&t);
  // Stable, so turns with equal times keep their list order and the runs come out the same on each
  // call.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const AgentTurn* a, const AgentTurn* b) { return a->TS < b->TS; });
  std::vector<std::string> runs;
  for (const AgentTurn* t : kept)
    if (runs.empty() || runs.back() != t->Model) runs.push_back(t->Model);
  if (runs.size() >= 3) runs.erase(runs.begin(), runs.end() - 2);
  std::string out;
  for (const std::string& m : runs)
    out += (out.empty() ? "" : " \xE2\x86\x92 ") + m;
  return out;
}

}  // namespace zv::agents
