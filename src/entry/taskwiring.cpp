/*
 * Connects the task model and the agent session registry to the function tables of other layers,
 * converting between their types. Each installed function asks its store anew when called, so
 * nothing is cached here.
 */
#include "entry/taskwiring.h"

#include "agents/sessions.h"
#include "knowledge/briefseams.h"
#include "knowledge/memoryset.h"
#include "tasks/agentlive.h"
#include "tasks/managerview.h"
#include "tasks/views.h"

namespace zv::entry {

void fillTaskSeams(knowledge::BriefSeams& seams) {
  seams.resolveTaskKeys = [](const projects::SessionsDBPtr& sdb,
                             const std::vector<std::string>& keys) {
    tasks::ResolvedTaskKeys r = tasks::resolveTaskKeys(sdb, keys);
    knowledge::TaskKeySplit out;
    // Only the key and the title cross over; the rest of the task stays behind.
    for (const tasks::Task& t : r.found)
      out.found.push_back(knowledge::TaskRef{t.Key, t.Title});
    out.notFound = std::move(r.unknown);
    return out;
  };
  seams.managerTaskSource = tasks::managerTaskSource;
}

void installTaskSeams() {
  // Starts from the installed table, because setting a fresh one would lose the members that
  // fillTaskSeams does not write.
  knowledge::BriefSeams seams = knowledge::briefSeams();
  fillTaskSeams(seams);
  knowledge::setBriefSeams(std::move(seams));
}

namespace {

tasks::LiveSession liveSession(const agents::AgentSession& s) {
  // The values are given by position, so their order must match the members of LiveSession. Any
  // status but "ended" counts as not ended.
  return tasks::LiveSession{s.ID, s.Name, s.Declared, s.Status == "ended"};
}

}  // namespace

void installAgentTaskSessions() {
  tasks::LiveSessionSource src;
  src.byCode = [](const std::string& root, const projects::SessionsDBPtr& sdb,
                  std::string_view code) -> std::optional<tasks::LiveSession> {
    std::optional<agents::AgentSession> s = agents::agentSessionGet(code, root, sdb);
    if (!s) return std::nullopt;
    return liveSession(*s);
  };
  src.sessions = [](const std::string& root, const projects::SessionsDBPtr& sdb) {
    std::vector<tasks::LiveSession> out;
    for (const agents::AgentSession& s : agents::agentSessionsFor(root, sdb))
      out.push_back(liveSession(s));
    return out;
  };
  tasks::setLiveSessionSource(std::move(src));
}

}  // namespace zv::entry
