/*
 * Keeps agent tasks in a shared in-memory registry, mirrors them to the sessions database of their
 * root, and logs the file reads made for them. Changes are made to the live record under the
 * registry lock and copied; the copy is saved once the lock is released, so database writes do not
 * hold up other callers. Functions that are given a root load it before searching, while the
 * others see just what is already in memory. Reads go to the database alone, with running totals
 * kept on the task.
 */
#include "agents/tasks.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "kv/kv.h"
#include "platform/paths.h"
#include "projects/dbs.h"
#include "projects/registry.h"

namespace zv::agents {

namespace {

const char* const kStartedByError = "started_by must be user, coordinator or mcp-agent";
const char* const kDescriptionError = "description is required";
const char* const kProviderSessionError = "provider_session is not a valid id";

// The root's open sessions database (opened on first use), or none.
SessionsDBPtr sdbOfRoot(const std::string& root) {
  if (root.empty()) return nullptr;
  return projects::sessionsDBFor(root);
}

}  // namespace

std::string agentNewTaskID(SysTime now) {
  return "t-" + dayKey(now) + "-" + randomHex(3);
}

// Does nothing without a database or an id. A failed write is logged and not reported to the
// caller, so the record in memory stands and the next save of the task writes it in full.
void agentTaskSave(const SessionsDBPtr& sdb, const AgentTask& t) {
  if (!sdb || !sdb->sessions() || t.ID.empty()) return;
  std::string v = encodeAgentTask(t);
  logIfFailed("save agent task " + t.ID, sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kAgentTasksBucket);
    if (!b) return b.status();
    return b.value()->put(t.ID, v);
  }));
}

// With an empty root nothing is loaded and sdb is not used: the lookup then covers tasks already
// in memory. The result is a copy, so changing it does not change the task.
std::optional<AgentTask> agentTaskGet(std::string_view id, const std::string& root,
                                      const SessionsDBPtr& sdb) {
  std::optional<AgentTask> out;
  agentRegistryLocked([&](AgentRegistryState& st) {
    if (!root.empty()) agentLoadRootLocked(st, root, sdb);
    auto it = st.tasks.find(std::string(id));
    if (it != st.tasks.end()) out = it->second;
  });
  return out;
}

std::optional<AgentTask> agentTaskUpdate(const SessionsDBPtr& sdb, std::string_view id,
                                         const std::function<void(AgentTask&)>& change) {
  std::optional<AgentTask> out;
  agentRegistryLocked([&](AgentRegistryState& st) {
    auto it = st.tasks.find(std::string(id));
    if (it == st.tasks.end()) return;
    // Runs under the registry lock on the live record, so it should be brief and touch nothing but
    // the record. It must leave the ID alone, which is the key both in the map and in the store.
    change(it->second);
    out = it->second;
  });
  if (out) agentTaskSave(sdb, *out);
  return out;
}

std::vector<AgentTask> agentTasksFor(const std::string& root, const SessionsDBPtr& sdb) {
  std::vector<AgentTask> out;
  agentRegistryLocked([&](AgentRegistryState& st) {
    std::string key;
    if (!root.empty()) {
      agentLoadRootLocked(st, root, sdb);
      key = agentRootKeyOf(root);
    }
    // An empty root selects the tasks of all loaded roots. Otherwise both sides are compared by
    // root key, not by the path as written.
    for (const auto& [id, t] : st.tasks)
      if (root.empty() || agentRootKeyOf(t.Root) == key) out.push_back(t);
  });
  std::sort(out.begin(), out.end(),
            [](const AgentTask& a, const AgentTask& b) { return a.Updated > b.Updated; });
  return out;
}

// Looks for the session's task in a fixed order: the task it is already linked to, an unclaimed
// task made for the same host session, the task named after the session code, and last a new one.
// All of it happens under one lock, so two calls at once cannot both create a task.
AgentTask agentTaskEnsureForSession(const std::string& root, const SessionsDBPtr& sdb, SysTime now,
                                    const AgentSession& session) {
  AgentTask copy;
  std::optional<AgentSession> sessionCopy;
  bool existing = false;
  agentRegistryLocked([&](AgentRegistryState& st) {
    agentLoadRootLocked(st, root, sdb);
    // The registry's session is preferred to the caller's copy, which may predate the link to a
    // task.
    const AgentSession* live = st.find(session.ID);
    const std::string& taskID = live != nullptr ? live->TaskID : session.TaskID;
    if (!taskID.empty()) {
      auto it = st.tasks.find(taskID);
      if (it != st.tasks.end()) {
        copy = it->second;
        existing = true;
        // An already linked task is returned untouched: no field is refreshed, not even Updated,
        // and nothing is saved.
        return;
      }
    }
    AgentTask* t = nullptr;
    if (!session.ProviderSession.empty()) {
      for (auto& [id, cand] : st.tasks) {
        // Adopts a task that was created for this conversation before its session was known. It
        // keeps its id, kind and starter. Tasks that already have a session are passed over, so
        // none is taken from another session.
        if (cand.SessionID.empty() && equalFold(cand.ProviderSession, session.ProviderSession)) {
          t = &cand;
          break;
        }
      }
    }
    if (t == nullptr) {
      // The id follows from the session code, "t-" in front of it, so a session that has lost its
      // link finds its old task again instead of getting a second one.
      const std::string id = "t-" + session.ID;
      auto it = st.tasks.find(id);
      if (it == st.tasks.end()) {
        AgentTask n;
        n.ID = id;
        n.Kind = "session";
        n.StartedBy = "user";
        n.Created = now;
        n.Status = "running";
        it = st.tasks.emplace(id, std::move(n)).first;
      }
      t = &it->second;
    }
    t->SessionID = session.ID;
    t->ProviderSession = session.ProviderSession;
    // The agent type and provider are filled in just where empty, so what the creator of an
    // adopted task chose is kept; root and project always follow the session.
    if (t->AgentType.empty()) t->AgentType = session.AgentType;
    if (t->Provider.empty()) t->Provider = session.Provider;
    t->Root = root;
    t->ProjectID = session.ProjectID;
    if (t->Status.empty()) t->Status = "running";
    t->Updated = now;
    // Closes the link from the session's side too. The session is copied here because it may be
    // saved only after the lock is released.
    if (AgentSession* s = st.find(session.ID)) {
      s->TaskID = t->ID;
      sessionCopy = *s;
    }
    copy = *t;
  });
  if (existing) return copy;
  agentTaskSave(sdb, copy);
  if (sessionCopy) agentSessionSave(sdb, *sessionCopy);
  return copy;
}

// All checks come before the id is made and the task registered, so a refused request leaves no
// trace.
Result<AgentTask> agentTaskCreate(const std::string& root, const SessionsDBPtr& sdb, SysTime now,
                                  const AgentTaskRequest& req) {
  std::string startedBy = req.StartedBy.empty() ? "user" : req.StartedBy;
  if (startedBy != "user" && startedBy != "coordinator" && startedBy != "mcp-agent")
    return Status::invalidArgument(kStartedByError);
  if (trimSpace(req.Description).empty()) return Status::invalidArgument(kDescriptionError);
  if (!req.ProviderSession.empty() && !agentHostSessionIDValid(req.ProviderSession))
    return Status::invalidArgument(kProviderSessionError);
  AgentTask t;
  t.ID = agentNewTaskID(now);
  t.Kind = "agentic";
  t.Status = "running";
  t.StartedBy = startedBy;
  t.StartedByID = req.StartedByID;
  t.AgentType = agentTypeNorm(req.AgentType);
  t.Provider = req.Provider;
  t.Model = req.Model;
  t.ProviderSession = req.ProviderSession;
  t.ProjectID = projects::projectIDForRoot(root);
  t.Root = root;
  // The two limits differ in kind: the description is bounded in bytes, the brief in characters.
  t.Description = compactText(req.Description, kAgentDescriptionMaxBytes);
  t.Brief = std::string(utf8CutRunes(req.Brief, kAgentBriefMaxChars));
  t.Created = now;
  t.Updated = now;
  if (t.Provider.empty()) t.Provider = agentProviderOf(t.AgentType);
  agentRegistryLocked([&](AgentRegistryState& st) {
    agentLoadRootLocked(st, root, sdb);
    // Links the task to a session that is already known for the same conversation, replacing the
    // task that session had. From then on agentTaskEnsureForSession finds this task through the
    // session. When no session matches, the task waits unclaimed until that function adopts it.
    if (!t.ProviderSession.empty()) {
      for (auto& [code, e] : st.sessions) {
        if (equalFold(e.s.ProviderSession, t.ProviderSession)) {
          t.SessionID = code;
          e.s.TaskID = t.ID;  // reaches the store with the session's next save
          break;
        }
      }
    }
    // Registered after the link is set, so the copy in the map and the one saved below both carry
    // the session.
    st.tasks[t.ID] = t;
  });
  agentTaskSave(sdb, t);
  return t;
}

// Both values are read under one lock, so they belong to the same state of the session. An unknown
// code gives two empty strings.
std::pair<std::string, std::string> agentTaskOfSession(std::string_view code) {
  std::pair<std::string, std::string> out;
  agentRegistryLocked([&](AgentRegistryState& st) {
    if (const AgentSession* s = st.find(code)) out = {s->TaskID, s->Root};
  });
  return out;
}

std::string agentTaskRoot(std::string_view id) {
  std::string out;
  agentRegistryLocked([&](AgentRegistryState& st) {
    auto it = st.tasks.find(std::string(id));
    if (it != st.tasks.end()) out = it->second.Root;
  });
  return out;
}

void agentTaskCheckpoint(std::string_view code, SysTime now) {
  auto [taskID, root] = agentTaskOfSession(code);
  if (taskID.empty()) return;
  agentTaskUpdate(sdbOfRoot(root), taskID, [&](AgentTask& t) {
    t.Checkpoints += 1;
    t.LastCheckpoint = now;
    t.Updated = now;
  });
}

std::optional<AgentReadInfo> agentReadInfo(const std::string& path, int64_t from, int64_t limit) {
  // Regular files only, opened non-blocking: a FIFO or a device in the path
  // must never hold up the hook's serving thread.
  Result<std::string> content = readFileCapped(path, kAgentReadMaxBytes);
  if (!content) return std::nullopt;
  const std::string& s = *content;
  AgentReadInfo r;
  // The hash covers the whole file, not just the range, so a change outside the lines read alters
  // it too. Sixteen bytes give 32 hex digits.
  r.hash = hexEncode(sha256(s).substr(0, 16));
  if (from <= 0) from = 1;
  if (limit <= 0) limit = 2000;
  r.from = from;
  r.to = from - 1;
  const int64_t last = from + limit - 1;
  int64_t line = 1;
  size_t pos = 0;
  for (;;) {
    size_t lf = s.find('\n', pos);
    bool hasLF = lf != std::string::npos;
    size_t end = hasLF ? lf : s.size();
    if (line >= from) {
      r.chars += static_cast<int64_t>(runeCount(std::string_view(s).substr(pos, end - pos))) +
                 (hasLF ? 1 : 0);
      r.to = line;
    }
    if (!hasLF || line >= last) break;
    pos = lf + 1;
    ++line;
    if (pos == s.size()) break;  // a final line feed opens no new line
  }
  return r;
}

// Returns true only once the read is stored. An unknown session, a session without a task, an
// unreadable file or a missing database gives false, and the task's totals stay as they were.
bool agentTaskRecordRead(std::string_view code, std::string_view thread, const std::string& path,
                         int64_t from, int64_t limit, SysTime now) {
  auto [taskID, root] = agentTaskOfSession(code);
  if (taskID.empty() || path.empty()) return false;
  std::string full = platform::isAbsPath(path) ? path : platform::joinPath(root, path);
  auto info = agentReadInfo(full, from, limit);
  if (!info) return false;
  // The absolute form is the fallback and is what gets stored for files outside the root.
  std::string stored = platform::toSlash(full);
  std::string rootSlash = platform::toSlash(platform::cleanPath(root));
  std::string fullClean = platform::toSlash(platform::cleanPath(full));
  // Both paths are cleaned first, so ".." parts cannot distort the comparison. With root "/w/p",
  // the path "/w/p/src/../a.cpp" is cleaned to "/w/p/a.cpp"; cutting off the root leaves "/a.cpp",
  // and the loop drops the slash.
  if (!rootSlash.empty() && platform::pathIsUnder(fullClean, rootSlash)) {
    std::string rel = fullClean.substr(rootSlash.size());
    while (!rel.empty() && rel[0] == '/')
      rel.erase(0, 1);
    if (!rel.empty() && !hasPrefix(rel, "..")) stored = rel;
  }
  SessionsDBPtr sdb = sdbOfRoot(root);
  if (!sdb || !sdb->sessions()) return false;
  AgentRead rd;
  rd.TS = now;
  rd.Thread = std::string(thread);
  rd.Path = stored;
  rd.Hash = info->hash;
  rd.From = info->from;
  rd.To = info->to;
  rd.Chars = info->chars;
  std::string key = agentReadKey(taskID, now);
  Status w = sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kAgentReadsBucket);
    if (!b) return b.status();
    return b.value()->put(key, encodeJSON(agentReadToJson(rd)));
  });
  if (!w) {
    logIfFailed("record agent read", w);
    return false;
  }
  // The totals follow the successful write, so a read that could not be stored is not counted.
  agentTaskUpdate(sdb, taskID, [&](AgentTask& t) {
    t.Reads += 1;
    t.ReadChars += info->chars;
    t.Updated = now;
  });
  return true;
}

std::vector<AgentRead> agentReadsOf(const SessionsDBPtr& sdb, std::string_view taskID) {
  std::vector<AgentRead> out;
  if (!sdb || !sdb->sessions()) return out;
  // The "|" belongs to the prefix: without it, task "t-1" would also collect the reads of "t-10".
  const std::string prefix = std::string(taskID) + "|";
  logIfFailed("list agent reads", sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kAgentReadsBucket);
    // A view cannot create the bucket, and before the first read is recorded there may be none:
    // that is an empty list, not an error.
    if (b == nullptr) return Status::ok();
    auto c = b->cursor();
    for (bool ok = c->seek(prefix); ok && hasPrefix(c->key(), prefix); ok = c->next()) {
      // Records that do not decode are skipped, so one damaged entry does not hide the others. The
      // padded time in the key makes the list run from oldest to newest.
      if (auto r = decodeAgentRead(c->value())) out.push_back(std::move(*r));
    }
    return c->status();
  }));
  return out;
}

}  // namespace zv::agents
