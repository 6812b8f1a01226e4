/*
 * Turns the arguments of memory_get into brief options, builds the brief and then records what was
 * served. The query is split first because its leftover words complete the intent, from which the
 * named topics and the code query are made. The records at the end need the finished brief, and
 * one `now` dates them all.
 */
#include "briefs/briefmemory.h"

#include <algorithm>

#include "base/agentname.h"
#include "base/text.h"
#include "briefs/assembly.h"
#include "briefs/deliveries.h"
#include "briefs/namedtopics.h"
#include "briefs/records.h"
#include "knowledge/level1.h"
#include "knowledge/resume.h"
#include "writes/claims.h"

namespace zv::briefs {

std::string memoryGetAgentBriefOpt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                   const std::string& root, bool fast,
                                   const knowledge::MemoryGetArgs& a) {
  return memoryGetAgentBriefAt(st, sdb, root, fast, a, nowTime());
}

std::string memoryGetAgentBriefAt(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                                  const std::string& root, bool fast,
                                  const knowledge::MemoryGetArgs& a, SysTime now) {
  const index::QuerySplit split = briefQuerySplit(st.get(), root, a.Query);
  AgentBriefOpts o;
  o.Topic = a.Topic;
  o.Files = split.files;
  o.Intent = std::string(trimSpace(std::string(trimSpace(a.Intent)) + " " + split.rest));
  const std::string agent(trimSpace(a.Agent));
  // Another name, such as `Ada`, sets neither field here; it counts only for the reader resolved
  // after the build.
  if (isAgentSessionCode(agent)) {
    o.Session = agent;
    o.Name = writes::claimDeclaredName(agent);
  }
  o.NamedTopics = briefNamedTopics(sdb, a.Query + " " + o.Intent);
  o.Query = std::string(trimSpace(a.Query + "\n" + o.Intent));
  // A limit of 0 or less passes on 0, and 800 becomes 1500. The upper bound keeps the cast to int
  // in range.
  o.Chars = a.Limit < 1
                ? 0
                : static_cast<int>(std::min<int64_t>(std::max<int64_t>(a.Limit, 1500), 1000000000));
  o.CodeTokens = 0;
  o.History = false;
  o.Fast = fast;

  bool codeDropped = false;
  AgentBrief b = buildAgentBrief(st, sdb, root, o, now, &codeDropped);

  const knowledge::ResumeReader reader = knowledge::resumeReader(a);
  if (!reader.session.empty() || !reader.agent.empty())
    knowledge::resumeServedMark(root, reader, "brief", now);
  // The answer is the text alone: code left out of it for want of room was
  // never given, so it is not recorded as delivered.
  if (!codeDropped)
    briefCodeRecord(sdb, reader.session.empty() ? o.Session : reader.session, reader.agent,
                    deliveredSyms(b.Shown), now);
  // Items without an id, such as a rule from a memory's payload, have no note to mark.
  std::vector<std::string> ids;
  for (const auto* list : {&b.Decisions, &b.Traps, &b.Rules, &b.Facts})
    for (const BriefItem& it : *list)
      if (!it.ID.empty()) ids.push_back(it.ID);
  for (const BriefCodemap& c : b.Codemaps)
    if (!c.ID.empty()) ids.push_back(c.ID);
  if (!ids.empty()) knowledge::level1Seen(sdb, ids, now);
  return b.Text;
}

}  // namespace zv::briefs
