/*
 * Gives an agent host's conversation a short code and keeps its session record in a registry in
 * memory, backed by the sessions database of its project root. A host id is hashed into a code.
 * The code is looked up after the root's stored rows have been loaded, and a new record is named
 * and entered if none is found. Changes are made on the live record under the registry lock, and a
 * copy taken there is written to the store once the lock is released. Merged records point to
 * their successor, and work can be attributed by following that chain. Removal clears sessions
 * together with the bindings, announcements and tasks tied to them.
 */
#include "agents/sessions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "agents/archivednames.h"
#include "agents/jsonfields.h"
#include "agents/testing/sessions.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "kv/kv.h"
#include "mcp/agentident.h"
#include "platform/machine.h"
#include "projects/dbs.h"
#include "projects/freshstart.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/syslog.h"
#include "projects/timeline.h"

namespace zv::agents {

namespace {

struct Registry {
  std::mutex mu;  // the registry lock
  AgentRegistryState st;
  // A lock of its own lets the host name be set or asked without waiting for a registry operation,
  // such as the first load of a root.
  std::mutex hostMu;
  std::function<std::string()> hostname;
};

Registry& reg() {
  return projects::services().state<Registry>();
}

// A key that is missing, not a string or not parseable gives the zero time, so one bad time never
// makes the whole record unreadable.
SysTime timeOf(const Json& j, std::string_view k) {
  const Json* v = findKeyCI(j, k);
  if (v == nullptr || !v->is_string()) return SysTime{};
  auto t = parseStoreTime(v->get<std::string>());
  return t ? *t : SysTime{};
}

}  // namespace

// ---- Stored form --------------------------------------------------------------

Json agentSessionToJson(const AgentSession& s) {
  // The keys here and in decodeAgentSession must stay in step: a field written but not read back
  // is lost at the next load, although it looks right in memory until then.
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["agent_type"] = s.AgentType;
  putText(j, "client", s.Client);
  putText(j, "provider", s.Provider);
  putText(j, "model", s.Model);
  putText(j, "provider_session", s.ProviderSession);
  j["source"] = s.Source;
  putText(j, "machine", s.Machine);
  putText(j, "user", s.User);
  putText(j, "project_id", s.ProjectID);
  j["root"] = s.Root;
  putText(j, "task_id", s.TaskID);
  putText(j, "transcript", s.Transcript);
  j["started"] = formatStoreTime(s.Started);
  j["last_seen"] = formatStoreTime(s.LastSeen);
  j["resumes"] = s.Resumes;
  putInt(j, "compactions", s.Compactions);
  j["mcp_calls"] = s.MCPCalls;
  j["status"] = s.Status;
  putText(j, "end_reason", s.EndReason);
  j["ended"] = formatStoreTime(s.Ended);
  putText(j, "merged_into", s.MergedInto);
  putText(j, "parent", s.Parent);
  putText(j, "subagent_id", s.SubagentID);
  putText(j, "subagent_type", s.SubagentType);
  putText(j, "declared", s.Declared);
  j["last_activity"] = formatStoreTime(s.LastActivity);
  putText(j, "cache_predicted", s.CachePredicted);
  putText(j, "cache_measured", s.CacheMeasured);
  putText(j, "cache_reason", s.CacheReason);
  putText(j, "cache_start_source", s.CacheStartSource);
  j["cache_start_at"] = formatStoreTime(s.CacheStartAt);
  putInt(j, "cache_ttl_min", s.CacheTTLMin);
  putInt(j, "first_turn_cache_read", s.FirstTurnCacheRead);
  putInt(j, "first_turn_cache_write", s.FirstTurnCacheWrite);
  putText(j, "detach_reason", s.DetachReason);
  j["detached_at"] = formatStoreTime(s.DetachedAt);
  putText(j, "notice", s.Notice);
  // Unlike the other times, a zero notice_at is left out. timeOf turns the absent key back into
  // the zero time, so the round trip is exact.
  if (s.NoticeAt != SysTime{}) j["notice_at"] = formatStoreTime(s.NoticeAt);
  return j;
}

std::string encodeAgentSession(const AgentSession& s) {
  return encodeJSON(agentSessionToJson(s));
}

Result<AgentSession> decodeAgentSession(std::string_view text) {
  auto p = parseJSON(text);
  if (!p) return p.status().wrap("agent session");
  const Json& j = *p;
  if (!j.is_object()) return Status::invalidArgument("agent session: not an object");
  // The id is not checked here. A record without one decodes normally, and agentLoadRootLocked is
  // what passes over it.
  AgentSession s;
  auto txt = [&](const char* k) { return getStringCI(j, k); };
  auto num = [&](const char* k) { return getIntCI(j, k); };
  s.ID = txt("id");
  s.Name = txt("name");
  s.AgentType = txt("agent_type");
  s.Client = txt("client");
  s.Provider = txt("provider");
  s.Model = txt("model");
  s.ProviderSession = txt("provider_session");
  s.Source = txt("source");
  s.Machine = txt("machine");
  s.User = txt("user");
  s.ProjectID = txt("project_id");
  s.Root = txt("root");
  s.TaskID = txt("task_id");
  s.Transcript = txt("transcript");
  s.Started = timeOf(j, "started");
  s.LastSeen = timeOf(j, "last_seen");
  s.Resumes = num("resumes");
  s.Compactions = num("compactions");
  s.MCPCalls = num("mcp_calls");
  s.Status = txt("status");
  s.EndReason = txt("end_reason");
  s.Ended = timeOf(j, "ended");
  s.MergedInto = txt("merged_into");
  s.Parent = txt("parent");
  s.SubagentID = txt("subagent_id");
  s.SubagentType = txt("subagent_type");
  s.Declared = txt("declared");
  s.LastActivity = timeOf(j, "last_activity");
  s.CachePredicted = txt("cache_predicted");
  s.CacheMeasured = txt("cache_measured");
  s.CacheReason = txt("cache_reason");
  s.CacheStartSource = txt("cache_start_source");
  s.CacheStartAt = timeOf(j, "cache_start_at");
  s.CacheTTLMin = num("cache_ttl_min");
  s.FirstTurnCacheRead = num("first_turn_cache_read");
  s.FirstTurnCacheWrite = num("first_turn_cache_write");
  s.DetachReason = txt("detach_reason");
  s.DetachedAt = timeOf(j, "detached_at");
  s.Notice = txt("notice");
  s.NoticeAt = timeOf(j, "notice_at");
  return s;
}

// ---- Codes and names --------------------------------------------------------

std::string agentTypeNorm(std::string_view host) {
  return mcp::agentTypeNorm(host);
}

std::string agentCodePrefix(std::string_view t) {
  if (t == "claude-code") return "cc";
  if (t == "codex") return "cx";
  if (t == "gemini") return "gm";
  if (t == "cursor") return "cu";
  return "ag";
}

std::string agentSessionCode(std::string_view hostType, std::string_view hostSessionID) {
  std::string in(hostType);
  // The zero byte marks where the type ends; without it, type "ab" with id "c" would hash like
  // type "a" with id "bc". Lower-casing makes "ABC" and "abc" one conversation, which is why
  // noteCollisionLocked compares ids ignoring case too.
  in.push_back('\0');
  in += toLower(trimSpace(hostSessionID));
  // Eight hex digits keep 32 bits of the hash, so two different ids can end up with the same code.
  // noteCollisionLocked reports that case.
  return agentCodePrefix(hostType) + "-" + sha256Hex(in).substr(0, 8);
}

std::string agentNameBase(std::string_view t) {
  if (t == "claude-code") return "Claude Code";
  if (t == "codex") return "Codex";
  if (t == "gemini") return "Gemini CLI";
  if (t == "cursor") return "Cursor";
  return "Agent";
}

std::string agentProviderOf(std::string_view t) {
  if (t == "claude-code") return "anthropic";
  if (t == "codex") return "openai";
  if (t == "gemini") return "google";
  // Cursor has a prefix and a display name of its own but falls through to here, so it has no
  // provider.
  return "";
}

// Roots are compared by this key and not by their text. The keys in loadedRoots and
// AgentEntry::rootKey both come from here, so they can be matched directly.
std::string agentRootKeyOf(std::string_view root) {
  return projects::agentRootKey(root);
}

// ---- Registry -----------------------------------------------------------------

AgentSession* AgentRegistryState::find(std::string_view code) {
  // The pointer leads into the map itself. It survives later insertions but not the erasure of its
  // entry, so use it only while the lock is held and copy the record before letting go.
  auto it = sessions.find(std::string(code));
  return it == sessions.end() ? nullptr : &it->second.s;
}

// The mutex is not recursive: if fn calls a function that takes the registry lock itself, such as
// agentSessionGet, the thread blocks on itself. References into the state must not outlive fn.
void agentRegistryLocked(const std::function<void(AgentRegistryState&)>& fn) {
  Registry& r = reg();
  std::lock_guard lk(r.mu);
  fn(r.st);
}

void setAgentHostname(std::function<std::string()> fn) {
  Registry& r = reg();
  std::lock_guard lk(r.hostMu);
  r.hostname = std::move(fn);
}

std::string agentHostname() {
  Registry& r = reg();
  // The function is copied under the lock and called after it is released, so a slow one holds
  // nobody up and one that calls setAgentHostname does not deadlock. When none is set, the
  // platform's name is used.
  std::function<std::string()> fn;
  {
    std::lock_guard lk(r.hostMu);
    fn = r.hostname;
  }
  return fn ? fn() : platform::hostName();
}

void agentLoadRootLocked(AgentRegistryState& st, const std::string& root,
                         const SessionsDBPtr& sdb) {
  if (!sdb || !sdb->sessions()) return;
  std::string key = agentRootKeyOf(root);
  // The insertion is test and mark in one: second is false when the key was already there, and the
  // store is then not read again.
  if (!st.loadedRoots.insert(key).second) return;
  Status read = sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kAgentSessionsBucket)) {
      Status s = b->forEach([&](const std::string&, const std::string& v) -> Status {
        auto rec = decodeAgentSession(v);
        // Returning ok passes over this row and goes on with the next. That covers unreadable
        // rows, rows without an id and codes already in memory, whose live record may hold a
        // LastSeen that was never saved.
        if (!rec || rec->ID.empty() || st.sessions.count(rec->ID)) return Status::ok();
        // The key comes from the record's own Root, not from the root being loaded, so
        // agentSessionsFor lists the record under the root it names. Key and id are taken before
        // the record is moved into the map.
        std::string rk = agentRootKeyOf(rec->Root);
        std::string id = rec->ID;
        st.sessions.emplace(std::move(id), AgentEntry{std::move(*rec), std::move(rk)});
        return Status::ok();
      });
      if (!s) return s;
    }
    if (kv::Bucket* b = tx.bucket(kAgentTasksBucket)) {
      return b->forEach([&](const std::string&, const std::string& v) -> Status {
        auto t = decodeAgentTask(v);
        if (!t || t->ID.empty() || st.tasks.count(t->ID)) return Status::ok();
        std::string id = t->ID;
        st.tasks.emplace(std::move(id), std::move(*t));
        return Status::ok();
      });
    }
    return Status::ok();
  });
  logIfFailed("load agent sessions of " + root, read);
}

void agentSessionSave(const SessionsDBPtr& sdb, const AgentSession& s) {
  if (!sdb || !sdb->sessions() || s.ID.empty()) return;
  // Encoding happens before the transaction opens, so the store's write transaction covers only
  // the bucket and the put.
  std::string v = encodeAgentSession(s);
  logIfFailed("save agent session " + s.ID, sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kAgentSessionsBucket);
    if (!b) return b.status();
    return b.value()->put(s.ID, v);
  }));
}

std::string agentNextNameLocked(const AgentRegistryState& st, const std::string& root,
                                std::string_view hostType, int64_t archivedMax) {
  const std::string base = agentNameBase(hostType);
  const std::string key = agentRootKeyOf(root);
  int64_t count = 0, highest = 0;
  for (const auto& [code, e] : st.sessions) {
    const AgentSession& s = e.s;
    // Merged sessions and sub-agents take no number, so they neither raise the count nor block a
    // name.
    if (s.AgentType != hostType || !s.MergedInto.empty() || !s.Parent.empty() || e.rootKey != key)
      continue;
    ++count;
    highest = std::max(highest, agentNameNumber(s.Name, base));
  }
  // With live sessions numbered 1 and 4, count is 2 and highest is 4; if archivedMax is 3, the new
  // number is 5. The count alone would give 3, which an archived session may already carry.
  int64_t n = std::max({count, highest, archivedMax}) + 1;
  return base + " " + std::to_string(n);
}

namespace {

// The collision line, once per code and process; lock held.
void noteCollisionLocked(AgentRegistryState& st, const AgentSession& s, std::string_view id,
                         std::vector<std::string>* lines) {
  // A record without a provider session offers nothing to compare, so it is never reported as
  // shared.
  if (s.ProviderSession.empty() || equalFold(s.ProviderSession, id)) return;
  // The lines are only collected here. The caller writes them after unlocking, because logging
  // must not run under the registry lock.
  if (!st.collisionsLogged.insert(s.ID).second) return;
  lines->push_back("agent session " + s.ID + " is shared by host sessions " +
                   quoteQ(s.ProviderSession) + " and " + quoteQ(id) +
                   ": their work is recorded as one conversation");
}

}  // namespace

std::optional<AgentSession> agentSessionEnsure(const std::string& root, const SessionsDBPtr& sdb,
                                               std::string_view hostType,
                                               std::string_view hostSessionID,
                                               std::string_view source, SysTime now) {
  std::string type = agentTypeNorm(hostType);
  if (type.empty()) type = "other";
  // This check comes before the registry is touched, so a refused id neither loads the root nor
  // leaves a record.
  if (!agentHostSessionIDValid(hostSessionID)) return std::nullopt;
  const std::string code = agentSessionCode(type, hostSessionID);
  Registry& r = reg();
  std::vector<std::string> lines;
  auto logLines = [&] {
    for (const std::string& l : lines) {
      logLine(l);
      projects::SysLog(root, "SESSION", l);
    }
  };
  // Look-up first: the common case (an existing session) takes the lock once.
  {
    // A unique_lock is used because the found branch must unlock before it logs, while still
    // inside this scope.
    std::unique_lock lk(r.mu);
    // Loading has to come before the look-up; otherwise a conversation stored in an earlier run
    // would look new and get a second record and name.
    agentLoadRootLocked(r.st, root, sdb);
    if (AgentSession* s = r.st.find(code)) {
      s->LastSeen = now;
      noteCollisionLocked(r.st, *s, hostSessionID, &lines);
      AgentSession copy = *s;
      lk.unlock();
      logLines();
      return copy;
    }
  }
  // A new record: what reads files or other tables is asked without the lock.
  const std::string base = agentNameBase(type);
  // This is asked for before the second lock, as agentNextNameLocked runs with the lock held and
  // can only be handed the result.
  const int64_t archivedMax = agentArchivedNameMax(root, base);
  AgentSession n;
  n.ID = code;
  n.AgentType = type;
  n.Provider = agentProviderOf(type);
  n.ProviderSession = std::string(hostSessionID);
  n.Source = std::string(source);
  n.Machine = agentHostname();
  n.User = projects::eventAuthorIdentity();
  n.ProjectID = projects::projectIDForRoot(root);
  n.Root = root;
  n.Started = now;
  n.LastSeen = now;
  n.Status = "active";
  AgentSession copy;
  bool made = false;
  {
    std::unique_lock lk(r.mu);
    // The lock was free while the record was being prepared, so another call may have entered the
    // same code. Its record is then used, and the one built here is dropped without being named or
    // saved.
    if (AgentSession* s = r.st.find(code)) {  // made meanwhile by another call
      s->LastSeen = now;
      noteCollisionLocked(r.st, *s, hostSessionID, &lines);
      copy = *s;
    } else {
      // Choosing the name and entering the record happen under one lock. If the lock were released
      // in between, two new sessions could both become "Codex 2".
      n.Name = agentNextNameLocked(r.st, root, type, archivedMax);
      // The copy must be taken before the next statement moves n into the map.
      copy = n;
      r.st.sessions.emplace(code, AgentEntry{std::move(n), agentRootKeyOf(root)});
      made = true;
    }
  }
  logLines();
  // Only the call that entered the record writes it; one that found it made meanwhile leaves the
  // first save to its maker.
  if (made) agentSessionSave(sdb, copy);
  return copy;
}

std::optional<AgentSession> agentSessionUpdate(const SessionsDBPtr& sdb, std::string_view code,
                                               const std::function<void(AgentSession&)>& change) {
  Registry& r = reg();
  AgentSession copy;
  {
    std::lock_guard lk(r.mu);
    auto it = r.st.sessions.find(std::string(code));
    if (it == r.st.sessions.end()) return std::nullopt;
    std::string oldRoot = it->second.s.Root;
    // change must leave ID alone: the map would keep the record under the old code while
    // agentSessionSave files the row under the new one.
    change(it->second.s);
    // A change of Root must renew the cached key, or agentSessionsFor and the numbering of names
    // would go on counting the session under its old root.
    if (it->second.s.Root != oldRoot) it->second.rootKey = agentRootKeyOf(it->second.s.Root);
    copy = it->second.s;
  }
  agentSessionSave(sdb, copy);
  return copy;
}

std::optional<AgentSession> agentSessionGet(std::string_view code, const std::string& root,
                                            const SessionsDBPtr& sdb) {
  Registry& r = reg();
  std::lock_guard lk(r.mu);
  // With an empty root nothing is loaded, so only a record already in memory can be found.
  if (!root.empty()) agentLoadRootLocked(r.st, root, sdb);
  if (AgentSession* s = r.st.find(code)) return *s;
  return std::nullopt;
}

std::vector<AgentSession> agentSessionsFor(const std::string& root, const SessionsDBPtr& sdb) {
  Registry& r = reg();
  std::vector<AgentSession> out;
  {
    std::lock_guard lk(r.mu);
    std::string key;
    if (!root.empty()) {
      agentLoadRootLocked(r.st, root, sdb);
      key = agentRootKeyOf(root);
    }
    // An empty root matches all entries in memory, which does not include stored sessions of roots
    // that have not been loaded yet.
    for (const auto& [code, e] : r.st.sessions)
      if (root.empty() || e.rootKey == key) out.push_back(e.s);
  }
  // The sort works on copies after the lock is released. Sessions with equal LastSeen come in no
  // particular order.
  std::sort(out.begin(), out.end(),
            [](const AgentSession& a, const AgentSession& b) { return a.LastSeen > b.LastSeen; });
  return out;
}

AgentSession agentSessionFollowLocked(const AgentRegistryState& st, const AgentSession& s) {
  const AgentSession* cur = &s;
  // The hop limit also ends a ring of records merged into each other, which would otherwise loop
  // forever. In a chain from A through B, C, D and E to F, the walk from A stops at E.
  for (int hop = 0; hop < kAgentFollowHops && !cur->MergedInto.empty(); ++hop) {
    auto it = st.sessions.find(cur->MergedInto);
    if (it == st.sessions.end()) break;
    cur = &it->second.s;
  }
  return *cur;
}

AgentSession agentSessionCanonical(const SessionsDBPtr& sdb, const AgentSession& s, SysTime now) {
  if (s.MergedInto.empty()) return s;
  std::string target;
  {
    Registry& r = reg();
    std::lock_guard lk(r.mu);
    // The live record is followed, not the caller's copy, whose MergedInto may be out of date. A
    // session no longer in the registry is answered as it was passed in.
    auto it = r.st.sessions.find(s.ID);
    if (it == r.st.sessions.end()) return s;
    target = agentSessionFollowLocked(r.st, it->second.s).ID;
  }
  // The lock must be released by now, since agentSessionUpdate takes the same mutex.
  if (target == s.ID) return s;
  auto up = agentSessionUpdate(sdb, target, [&](AgentSession& t) {
    t.LastSeen = now;
    // Work arriving for an ended target reopens it, so the reason and time of the end are cleared
    // along with the status.
    if (t.Status == "ended") {
      t.Status = "active";
      t.EndReason.clear();
      t.Ended = SysTime{};
    }
  });
  // The target may have been removed between the two locked steps; the caller then gets its own
  // session back.
  return up ? *up : s;
}

void agentRegistryRemove(const AgentRemoval& rm) {
  agentRegistryLocked([&](AgentRegistryState& st) {
    // The set is copied because the loop below may add the tasks of the removed sessions to it.
    std::set<std::string> tasks = rm.tasks;
    for (const std::string& code : rm.sessions) {
      auto it = st.sessions.find(code);
      if (it == st.sessions.end()) continue;
      // The task id has to be read before the entry is erased. With sessionTasks set, a task goes
      // if the session names it or if the task names the session, so a link kept on one side only
      // is enough.
      if (rm.sessionTasks && !it->second.s.TaskID.empty()) tasks.insert(it->second.s.TaskID);
      // The root stays marked in loadedRoots, so later operations on it do not bring the session
      // back from rows still in the store.
      st.sessions.erase(it);
    }
    for (auto it = st.connSessions.begin(); it != st.connSessions.end();) {
      // erase returns the next element, so the iterator is advanced by hand only when the binding
      // is kept.
      if (rm.sessions.count(it->second))
        it = st.connSessions.erase(it);
      else
        ++it;
    }
    if (rm.announcements) {
      std::erase_if(st.announcements,
                    [&](const AgentAnnounce& a) { return rm.sessions.count(a.Session) > 0; });
    }
    for (auto it = st.tasks.begin(); it != st.tasks.end();) {
      bool drop = tasks.count(it->first) > 0 ||
                  (rm.sessionTasks && rm.sessions.count(it->second.SessionID) > 0);
      if (drop)
        it = st.tasks.erase(it);
      else
        ++it;
    }
  });
}

void installAgentFreshStart() {
  // The current services are fetched, changed and installed again as a whole, which keeps the
  // members not set here.
  projects::FreshServices fs = projects::freshServices();
  fs.registrySessions = [] {
    std::vector<projects::FreshSession> out;
    agentRegistryLocked([&](AgentRegistryState& st) {
      out.reserve(st.sessions.size());
      for (const auto& [code, e] : st.sessions) {
        // Only the fields the fresh start needs are copied out under the lock, so it can work
        // through the list without holding up the registry.
        projects::FreshSession f;
        f.id = e.s.ID;
        f.parent = e.s.Parent;
        f.mergedInto = e.s.MergedInto;
        f.status = e.s.Status;
        f.root = e.s.Root;
        f.lastSeen = e.s.LastSeen;
        out.push_back(std::move(f));
      }
    });
    return out;
  };
  // The earlier forget is kept and runs after the registry removal. A second installation on the
  // same services would wrap this wrapper and run the removal twice.
  auto before = fs.forget;
  fs.forget = [before](const std::set<std::string>& sessions, const std::set<std::string>& tasks) {
    // Both flags stay false, so only the tasks named by the caller are dropped and announcements
    // are left in place.
    AgentRemoval rm;
    rm.sessions = sessions;
    rm.tasks = tasks;
    agentRegistryRemove(rm);
    if (before) before(sessions, tasks);
  };
  projects::setFreshServices(std::move(fs));
}

}  // namespace zv::agents
