/*
 * Maps a folder to its team project, then takes, releases or lists locks through the installed
 * team transport. Writes pass through a short folder memo to the lock call, and each lock taken
 * raises a counter for its team and path. The dashboard's path goes through a listing cache to a
 * step that adds names and first-seen times. The shared state lives in the services object behind
 * four mutexes, and no function here holds two of them at once.
 */
#include "teamrt/locks.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/servicerequest.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "team/pfactive.h"
#include "team/runtime.h"
#include "teamrt/state.h"

namespace zv::teamrt {
namespace {

constexpr auto kLockCacheTTL = std::chrono::seconds(5);

// Three outcomes are kept apart: available false means no listing is installed, a failed err means
// the listing was asked and failed, and otherwise rows is the answer, possibly empty.
struct LockCacheEntry {
  std::vector<TeamLockRow> rows;
  bool available = false;
  Status err;
  SysTime at{};
};

struct LockState {
  std::mutex cacheMu;
  std::map<std::string, LockCacheEntry> cache;  // "team|project", guarded by cacheMu
  std::mutex seenMu;
  std::map<std::string, SysTime> firstSeen;  // "team|project|path|holder", guarded by seenMu
  std::mutex genMu;
  std::map<std::pair<std::string, std::string>, uint64_t> generation;  // guarded by genMu
};

LockState& lockState() {
  return projects::services().state<LockState>();
}

constexpr auto kWriteRootMemo = std::chrono::seconds(1);

// An empty ref is a remembered answer too: the folder belongs to no team. Without it, writes to
// ordinary folders would repeat the lookup each time.
struct WriteRoots {
  std::mutex mu;
  struct Entry {
    std::optional<TeamProjectRef> ref;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Entry, std::less<>> byRoot;  // guarded by mu
  uint64_t epoch = 0;                                // guarded by mu; raised by forgetWriteRoots
};

WriteRoots& writeRoots() {
  return projects::services().state<WriteRoots>();
}

// A key not seen before starts at 0, so the first lock taken makes it 1, in line with the 0 that
// teamLockGeneration gives for an unknown key.
void raiseGeneration(const std::string& teamID, const std::string& path) {
  LockState& s = lockState();
  std::lock_guard lk(s.genMu);
  ++s.generation[{teamID, path}];
}

}  // namespace

// The lookup runs without the mutex, so the mapping can change during it. The epoch detects that:
// if 4 was read before the lookup and forgetWriteRoots has made it 5 since, the result is returned
// but not stored, as it would otherwise bring the old mapping back for up to a second.
std::optional<TeamProjectRef> teamProjectOfWriteRoot(const std::string& root) {
  WriteRoots& w = writeRoots();
  const auto now = std::chrono::steady_clock::now();
  uint64_t epoch = 0;
  {
    std::lock_guard lk(w.mu);
    if (auto it = w.byRoot.find(root); it != w.byRoot.end() && now - it->second.at < kWriteRootMemo)
      return it->second.ref;
    epoch = w.epoch;
  }
  std::optional<TeamProjectRef> ref = teamProjectForRoot(root);
  std::lock_guard lk(w.mu);
  if (w.epoch != epoch) return ref;  // the mapping changed meanwhile: not kept
  // Bounds the memo by dropping it whole; the entries are cheap to lose, since each lives only a
  // second.
  if (w.byRoot.size() > 4096) w.byRoot.clear();
  w.byRoot[root] = {ref, now};
  return ref;
}

void forgetWriteRoots() {
  WriteRoots& w = writeRoots();
  std::lock_guard lk(w.mu);
  // Clearing removes the stored answers, and raising the epoch under the same lock stops lookups
  // already running from storing theirs.
  w.byRoot.clear();
  ++w.epoch;
}

nlohmann::ordered_json teamLockRowJSON(const TeamLockRow& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["user_id"] = r.userID;
  j["email"] = r.email;
  if (!r.name.empty()) j["name"] = r.name;
  j["since"] = r.since;
  if (!r.expiresAt.empty()) j["expires_at"] = r.expiresAt;
  return j;
}

bool teamLockingActive(const std::string& root) {
  std::optional<TeamProjectRef> ref = teamProjectOfWriteRoot(root);
  if (!ref) return false;
  // An empty onlineFor counts as not reachable, so a transport without that operation means no
  // locking.
  const auto& onlineFor = team::teamTransport().onlineFor;
  return onlineFor && onlineFor(ref->teamID);
}

Status pfRTLockCall(const std::string& teamID, const std::string&, const std::string& op,
                    const nlohmann::json& params, PfLockReply& reply) {
  // Reset first, so a failed call leaves no values of an earlier one in a reused reply.
  reply = PfLockReply{};
  std::optional<team::PfActiveTeam> t = team::pfActiveTeam();
  if (!t || !t->lock) return Status::error(std::string(kNoTeamMember));
  std::string path;
  if (params.is_object())
    if (auto it = params.find("path"); it != params.end() && it->is_string())
      path = it->get<std::string>();
  Result<team::PfLockAnswer> a = t->lock(teamID, path, op);
  if (!a) return a.status();
  reply.held = a->held;
  // An account below 1 means no holder is named and leaves the id "": 7 becomes "7", 0 stays "".
  // holderEmail is not filled here.
  if (!a->held && a->holderAccount >= 1) reply.holderUserID = std::to_string(a->holderAccount);
  reply.expiresAt = a->expiresAt;
  return Status::ok();
}

uint64_t teamLockGeneration(const std::string& teamID, const std::string& path) {
  LockState& s = lockState();
  std::lock_guard lk(s.genMu);
  auto it = s.generation.find({teamID, path});
  return it == s.generation.end() ? 0 : it->second;
}

// Three outcomes: held with the own identity as holder, not held with the other holder and the
// expiry, or not held with only error set. Callers must check error before reading an empty holder
// as unknown.
projects::TeamLockTry teamTryLock(const std::string& root, const std::string& path) {
  projects::TeamLockTry out;
  std::optional<TeamProjectRef> ref = teamProjectOfWriteRoot(root);
  if (!ref) {
    out.held = true;
    out.holder = teamAuthorIdentity();
    return out;
  }
  PfLockReply reply;
  if (Status st = pfRTLockCall(ref->teamID, ref->teamProjectID, "acquire", {{"path", path}}, reply);
      !st.isOk()) {
    out.error = st.message();
    return out;
  }
  if (reply.held) {
    // Also raised when the own lock is taken again, so a release that remembered the earlier
    // generation can tell that a newer acquire has happened.
    raiseGeneration(ref->teamID, path);
    out.held = true;
    out.holder = teamAuthorIdentity();
    out.expiry = reply.expiresAt;
    return out;
  }
  out.holder = !reply.holderEmail.empty() ? reply.holderEmail : reply.holderUserID;
  out.expiry = reply.expiresAt;
  return out;
}

Status teamReleaseMyLock(const std::string& root, const std::string& path) {
  std::optional<TeamProjectRef> ref = teamProjectOfWriteRoot(root);
  if (!ref) return Status::ok();
  PfLockReply reply;
  // The reply is dropped: ok says that the call went through, not that a lock of this machine was
  // there to release.
  return pfRTLockCall(ref->teamID, ref->teamProjectID, "release", {{"path", path}}, reply);
}

// Asks the transport at each call, past the 5 s cache. A missing listing is an error here, while
// teamLocksSnapshotCached reports it as available false.
Result<std::vector<writes::RtLockSnapshotRow>> teamLockListing(const std::string& teamID,
                                                               const std::string& teamProjectID) {
  const auto& snap = team::teamTransport().lockSnapshot;
  if (!snap) return Status::error("no team lock listing is installed");
  Result<std::vector<team::LockSnapshotRow>> rows = snap(teamID, teamProjectID);
  if (!rows) return rows.status();
  std::vector<writes::RtLockSnapshotRow> out;
  out.reserve(rows->size());
  for (team::LockSnapshotRow& r : *rows)
    out.push_back({std::move(r.path), std::move(r.holderUserID), std::move(r.holderEmail),
                   std::move(r.since), std::move(r.expiry)});
  return out;
}

std::vector<TeamLockRow> teamLocksAnnotate(const std::string& teamID,
                                           const std::string& teamProjectID,
                                           const std::vector<writes::RtLockSnapshotRow>& rows) {
  // Maps lower-cased ids and e-mails to names. Members without a name are skipped, so their rows
  // keep name "".
  std::map<std::string, std::string> names;
  if (std::optional<TeamInfo> t = teamByID(teamID)) {
    for (const TeamMember& m : t->members) {
      if (m.Name.empty()) continue;
      if (!m.UserID.empty()) names[asciiLower(m.UserID)] = m.Name;
      if (!m.Email.empty()) names[asciiLower(m.Email)] = m.Name;
    }
  }
  // The closing "|" keeps project "tp1" from also matching the keys of "tp10" in the sweep below.
  const std::string prefix = teamID + "|" + teamProjectID + "|";
  const SysTime now = team::teamWallNow();
  LockState& s = lockState();
  std::lock_guard lk(s.seenMu);
  std::set<std::string> seen;
  std::vector<TeamLockRow> out;
  for (const writes::RtLockSnapshotRow& r : rows) {
    if (hasPrefix(r.Path, writes::kClaimKeyPrefix)) continue;
    std::string key = prefix + r.Path + "|" + r.HolderUserID;
    // An existing entry keeps its time, so a lock listed again shows when it was first seen. The
    // holder is part of the key: a new holder on the same path starts a new time.
    auto [it, fresh] = s.firstSeen.try_emplace(key, now);
    seen.insert(std::move(key));
    TeamLockRow row;
    row.path = r.Path;
    row.userID = r.HolderUserID;
    row.email = r.HolderEmail;
    // The id is tried first, and the e-mail only when the id gives no name.
    if (auto n = names.find(asciiLower(r.HolderUserID));
        n != names.end() && !r.HolderUserID.empty())
      row.name = n->second;
    else if (auto e = names.find(asciiLower(r.HolderEmail));
             e != names.end() && !r.HolderEmail.empty())
      row.name = e->second;
    row.since = !r.Since.empty() ? r.Since : formatRFC3339UTC(it->second);
    row.expiresAt = r.ExpiresAt;
    out.push_back(std::move(row));
  }
  // The map is sorted, so this project's keys are adjacent and start at lower_bound. Keys not in
  // this listing are dropped, so a lock taken again later gets a fresh time; empty rows drop them
  // all.
  for (auto it = s.firstSeen.lower_bound(prefix);
       it != s.firstSeen.end() && hasPrefix(it->first, prefix);) {
    if (seen.count(it->first) == 0)
      it = s.firstSeen.erase(it);
    else
      ++it;
  }
  return out;
}

TeamLocksSnapshot teamLocksSnapshotCached(const std::string& teamID,
                                          const std::string& teamProjectID) {
  const std::string key = teamID + "|" + teamProjectID;
  LockState& s = lockState();
  const SysTime now = team::teamWallNow();
  {
    std::lock_guard lk(s.cacheMu);
    // The wall clock can be set back, hence the second test: with an entry from second 100 and now
    // 40, the age of -60 would otherwise pass as under 5 s.
    if (auto it = s.cache.find(key);
        it != s.cache.end() && now - it->second.at < kLockCacheTTL && now >= it->second.at)
      return {it->second.rows, it->second.available, it->second.err};
  }
  LockCacheEntry e;
  // Stamped before the transport call, so a slow listing uses up part of its own 5 s.
  e.at = now;
  if (team::teamTransport().lockSnapshot) {
    e.available = true;
    Result<std::vector<team::LockSnapshotRow>> got =
        team::teamTransport().lockSnapshot(teamID, teamProjectID);
    std::vector<writes::RtLockSnapshotRow> rows;
    if (got) {
      for (team::LockSnapshotRow& r : *got)
        rows.push_back({std::move(r.path), std::move(r.holderUserID), std::move(r.holderEmail),
                        std::move(r.since), std::move(r.expiry)});
    } else {
      e.err = got.status();
    }
    // Runs after a failed listing as well, with no rows, which clears the project's first-seen
    // times.
    e.rows = teamLocksAnnotate(teamID, teamProjectID, rows);
  }
  // Copied out before e is moved into the cache. Two callers that both missed each fetch, and the
  // later store wins.
  TeamLocksSnapshot out{e.rows, e.available, e.err};
  std::lock_guard lk(s.cacheMu);
  s.cache[key] = std::move(e);
  return out;
}

// Id and e-mail are separate keys and may name different paths: a row for "a" with id 7 and an
// e-mail, then one for "b" with id 7 alone, leave 7 at "b" and the e-mail at "a".
std::map<std::string, std::string> teamEditingByIdentity(const std::vector<TeamLockRow>& rows) {
  std::map<std::string, std::string> out;
  for (const TeamLockRow& r : rows) {
    if (!r.userID.empty()) out[asciiLower(r.userID)] = r.path;
    if (!r.email.empty()) out[asciiLower(r.email)] = r.path;
  }
  return out;
}

}  // namespace zv::teamrt
