#include "agents/tracker.h"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "agents/ingest.h"
#include "agents/sessions.h"
#include "agents/taskend.h"
#include "base/gosafe.h"
#include "platform/tasks.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

struct StaleCandidate {
  std::string task, code, root, transcript;
};

// Whether the transcript was written to less than the stale span before now.
bool transcriptRecent(const std::string& path, SysTime now) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const SysTime mod = fromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                   static_cast<int64_t>(st.st_mtim.tv_nsec));
  return now - mod < kAgentStaleAfter;
}

// Whether the run's tracker started, in its services object: the loop reads
// the run's registry, so it is a loop of the run (Services::startLoop).
struct TrackerRun {
  std::once_flag started;
};

}  // namespace

void startAgentTracker() {
  projects::Services& svc = projects::services();
  std::call_once(svc.state<TrackerRun>().started, [&svc] {
    svc.startLoop("agent-track", [](std::stop_token tok) {
      while (!platform::waitForStop(tok, kAgentTrackEvery))
        agentTrackSweep(nowTime());
    });
  });
}

void agentTrackSweep(SysTime now) {
  std::vector<std::string> ingest;
  std::vector<StaleCandidate> stale;
  // 1-2. The selection, the only step under the registry lock.
  agentRegistryLocked([&](AgentRegistryState& st) {
    for (const auto& [id, t] : st.tasks) {
      if (t.Status != "running" || t.SessionID.empty()) continue;
      const AgentSession* s = st.find(t.SessionID);
      if (s == nullptr) continue;
      const bool silent = now - s->LastSeen >= kAgentStaleAfter;
      if (silent && s->Status != "ended")
        stale.push_back(StaleCandidate{id, s->ID, s->Root, s->Transcript});
      else if (!silent && !s->Transcript.empty())
        ingest.push_back(id);
    }
  });
  // 3. Live sessions' turns; failures wait for the next sweep.
  for (const std::string& id : ingest)
    ignoreError(agentTaskIngest(id, now), "the next sweep tries again");
  // 4. A silent session whose transcript still grows is working.
  for (const StaleCandidate& c : stale) {
    if (transcriptRecent(c.transcript, now)) continue;
    agentCloseStale(c.task, c.code, c.root, now);
  }
}

void agentCloseStale(std::string_view taskID, std::string_view code, const std::string& root,
                     SysTime now) {
  SessionsDBPtr sdb = root.empty() ? nullptr : projects::sessionsDBFor(root);
  auto s = agentSessionGet(code, "", nullptr);
  if (s && s->Status != "ended") {
    agentSessionUpdate(sdb, code, [&](AgentSession& x) {
      if (x.Status == "ended") return;
      x.Status = "ended";
      x.EndReason = "stale";
      x.Ended = now;
    });
  }
  agentTaskFinish(taskID, "done", kAgentStaleCloseNote, now);
}

}  // namespace zv::agents
