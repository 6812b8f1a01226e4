/*
 * Keeps one mutex-guarded table of link states, keyed by server, and derives from it how long a
 * refused writer waits. Reports write the table, teamSyncLinks copies it out, and the retry-after
 * goes from team to server to attempt count.
 */
#include "teamrt/syncstate.h"

#include <mutex>

#include "projects/services.h"
#include "team/runtime.h"
#include "teamrt/rtlink.h"
#include "teamrt/testing/syncstate.h"

namespace zv::teamrt {
namespace {

struct SyncTable {
  std::mutex mu;
  std::map<std::string, TeamSyncLinkState> links;
  TeamSyncLinkQueries queries;
};

SyncTable& table() {
  return projects::services().state<SyncTable>();
}

}  // namespace

void teamSyncSet(const std::string& serverKey, bool connected, const std::string& url) {
  SyncTable& t = table();
  const SysTime now = team::teamWallNow();
  std::lock_guard<std::mutex> lk(t.mu);
  TeamSyncLinkState& s = t.links[serverKey];
  if (!url.empty()) s.url = url;
  if (connected) {
    s.lastOK = now;
    s.attempts = 0;
  }
  // A first report of "not connected" equals the default of a new entry, so the unset time is what
  // gets it stamped.
  if (connected != s.connected || s.since == SysTime{}) {
    if (s.connected && !connected) s.lastOK = now;
    s.connected = connected;
    s.since = now;
  }
}

void teamSyncForget(const std::string& serverKey, const std::string&) {
  SyncTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  t.links.erase(serverKey);
}

void teamSyncNoteAttempt(const std::string& serverKey) {
  SyncTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  ++t.links[serverKey].attempts;
}

std::map<std::string, TeamSyncLinkState> teamSyncLinks() {
  SyncTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.links;
}

int teamSyncRetryAfterAttempts(int attempts) {
  int delay = 2;
  // Stopping at 30 keeps the doubling from overflowing on large counts; 4 attempts reach 32, which
  // is cut to 30.
  for (int i = 0; i < attempts && delay < 30; ++i)
    delay *= 2;
  return delay < 30 ? delay : 30;
}

int teamSyncRetryAfterFor(const std::string& teamID) {
  SyncTable& t = table();
  TeamSyncLinkQueries q;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    // The queries are copied so that they run without the lock. The entry may be gone when the
    // lock is taken again; that counts as 0 attempts, so 2 s.
    q = t.queries;
  }
  const bool exists = q.linkExistsFor ? q.linkExistsFor(teamID) : rtLinkExistsFor(teamID);
  if (!exists) return 30;
  const std::string key = q.serverKeyOf ? q.serverKeyOf(teamID) : rtServerKeyOf(teamID);
  int attempts = 0;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (auto it = t.links.find(key); it != t.links.end()) attempts = it->second.attempts;
  }
  return teamSyncRetryAfterAttempts(attempts < 0 ? 0 : attempts);
}

void setTeamSyncLinkQueries(TeamSyncLinkQueries q) {
  SyncTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  t.queries = std::move(q);
}

}  // namespace zv::teamrt
