/*
 * Mirrors local claims to a team's lock service and reads the team's claims back. Publishing takes
 * one lock per claimed path, under a key made of machine slug, claim id and path; reading splits
 * those keys again and gathers the rows by claim id. The local claim table decides which rows are
 * already known here and which of this machine's keys are orphans, so it is loaded before the rows
 * are judged. The injected services and the snapshot cache belong to the current run, each behind
 * its own mutex, and installClaimTeamHooks connects everything to the claim code.
 */
#include "writes/claimteam.h"

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/account.h"
#include "base/gosafe.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "writes/claimnotice.h"

namespace zv::writes {

namespace {

struct CacheEntry {
  std::vector<RtLockSnapshotRow> rows;
  SysTime at{};
};

// The team side of the claims for one run, in its services object.
struct TeamState {
  std::mutex servicesMu;
  ClaimTeamServices services;  // guarded by servicesMu

  std::mutex cacheMu;  // claimTeamCacheLock: the cache only, never held during a snapshot
  // Keyed by "teamID|teamProjectID", so roots that map to the same team project share one entry.
  std::unordered_map<std::string, CacheEntry> cache;
};

TeamState& state() {
  return projects::services().state<TeamState>();
}

// Copies one function out under the lock and lets the caller run it afterwards, so a slow service
// call does not hold servicesMu.
template <class F>
F member(F ClaimTeamServices::*m) {
  TeamState& s = state();
  std::lock_guard<std::mutex> lk(s.servicesMu);
  return s.services.*m;
}

std::string accountUserID() {
  auto f = member(&ClaimTeamServices::accountUserID);
  // The zv:: is needed: an unqualified call would find this function itself and recurse.
  std::string id = f ? f() : zv::accountUserID();
  return id.empty() ? std::string("0") : id;
}

bool slugChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Text that does not parse gives the zero time, so the row is kept rather than dropped.
SysTime parseRowTime(const std::string& text) {
  Result<SysTime> t = parseRFC3339(text);
  return t.isOk() ? t.value() : SysTime{};
}

// The row is this person's own (the user id the service names equals ours).
bool ownRow(const RtLockSnapshotRow& row, const std::string& me) {
  return !row.HolderUserID.empty() && row.HolderUserID == me;
}

// The ids of every claim in the table (all projects), copied out under
// claimsLock.
std::set<std::string> tableIDs() {
  std::set<std::string> ids;
  // Working on a copy lets the callers loop over rows and call the service without holding
  // claimsLock.
  std::lock_guard<std::mutex> lk(claimsLock());
  for (const auto& [id, c] : claimsStateLocked().table)
    ids.insert(id);
  return ids;
}

}  // namespace

void setClaimTeamServices(ClaimTeamServices s) {
  TeamState& st = state();
  {
    std::lock_guard<std::mutex> lk(st.servicesMu);
    st.services = std::move(s);
  }
  // Rows fetched through the previous services must not be served under the new ones. The two
  // locks are taken one after the other, never nested.
  std::lock_guard<std::mutex> lk(st.cacheMu);
  st.cache.clear();
}

// Lowers ASCII letters and turns each run of other characters into one dash: "Dev Box.local"
// becomes "dev-box-local". No slash can remain, which matters because slashes separate the parts
// of a key.
std::string claimMachineSlugOf(std::string_view hostName) {
  std::string out;
  out.reserve(hostName.size());
  bool inRun = false;
  for (char ch : hostName) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (slugChar(c)) {
      out.push_back(static_cast<char>(c));
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  // An empty name or one made of dashes alone still needs a slug, since parseClaimTeamKey rejects
  // an empty machine part.
  if (b == std::string::npos) return "machine";
  size_t e = out.find_last_not_of('-');
  out = out.substr(b, e - b + 1);
  if (out.size() > kClaimSlugMaxBytes) out.resize(kClaimSlugMaxBytes);
  return out;
}

std::string claimMachineSlug() {
  return claimMachineSlugOf(claimsHostName());
}

std::string claimTeamKey(std::string_view slug, std::string_view claimID, std::string_view path) {
  std::string key(kClaimKeyPrefix);
  key += slug;
  key += '/';
  key += claimID;
  key += '/';
  key += path == "/" ? kClaimKeyWholeProject : path;
  return key;
}

// Splits at the first two slashes after the prefix, so the path keeps its own:
// devbox/c_7_7/src/a.go gives devbox, c_7_7 and src/a.go.
std::optional<ClaimTeamKeyParts> parseClaimTeamKey(std::string_view key) {
  if (!key.starts_with(kClaimKeyPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kClaimKeyPrefix.size());
  size_t a = rest.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  ClaimTeamKeyParts p;
  p.machine = std::string(rest.substr(0, a));
  p.claimID = std::string(rest.substr(a + 1, b - a - 1));
  p.path = std::string(rest.substr(b + 1));
  if (p.machine.empty() || p.claimID.empty() || p.path.empty()) return std::nullopt;
  if (p.path == kClaimKeyWholeProject) p.path = "/";
  return p;
}

// Returns the keys that were really obtained. A path whose lock fails or is held elsewhere is left
// out and does not fail the claim.
std::vector<std::string> claimTeamPublish(const FileClaim& claim) {
  std::vector<std::string> kept;
  if (!projects::teamLockingActive(claim.root)) return kept;
  const std::string slug = claimMachineSlug();
  for (const std::string& p : claim.Paths) {
    std::string key = claimTeamKey(slug, claim.ID, p);
    projects::TeamLockTry t = projects::teamTryLock(claim.root, key);
    if (t.error.empty() && t.held) kept.push_back(std::move(key));
  }
  return kept;
}

void claimTeamRelease(const std::map<std::string, std::vector<std::string>>& keysByRoot) {
  for (const auto& [root, keys] : keysByRoot) {
    if (keys.empty()) continue;
    // Captures copies, so the task does not depend on the caller's map still existing.
    goSafe("claims-team-release", [root = root, keys = keys] {
      for (const std::string& k : keys)
        ignoreError(projects::teamReleaseMyLock(root, k),
                    "a key left on the service is freed by a later orphan sweep or expires");
    });
  }
}

// An empty result can mean no service, no team project, a failed snapshot or simply no locks;
// callers cannot tell these apart. `fresh` skips reading the cache but still refills it.
std::vector<RtLockSnapshotRow> claimTeamRows(const std::string& root, bool fresh) {
  auto snapshot = member(&ClaimTeamServices::lockSnapshot);
  if (!snapshot || !projects::teamLockingActive(root)) return {};
  std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(root);
  if (!ref) return {};
  const std::string key = ref->teamID + "|" + ref->teamProjectID;
  TeamState& st = state();
  if (!fresh) {
    const SysTime now = claimsNow();
    std::lock_guard<std::mutex> lk(st.cacheMu);
    auto it = st.cache.find(key);
    if (it != st.cache.end() && now - it->second.at < kClaimTeamCacheTTL) return it->second.rows;
  }
  Result<std::vector<RtLockSnapshotRow>> rows = snapshot(ref->teamID, ref->teamProjectID);
  // A failure leaves the cached entry as it was and is not remembered, so the next call may ask
  // again.
  if (!rows.isOk()) return {};
  const SysTime at = claimsNow();
  std::lock_guard<std::mutex> lk(st.cacheMu);
  // The cache takes its copy before the rows are moved out to the caller; the order must stay.
  st.cache[key] = CacheEntry{rows.value(), at};
  return std::move(rows.value());
}

std::vector<FileClaim> claimTeamClaims(const std::string& root, bool fresh) {
  claimsLoadRoot(root);
  std::vector<RtLockSnapshotRow> rows = claimTeamRows(root, fresh);
  if (rows.empty()) return {};
  const std::string slug = claimMachineSlug();
  const std::string me = accountUserID();
  const std::set<std::string> local = tableIDs();
  std::vector<FileClaim> out;
  std::unordered_map<std::string, size_t> at;  // claim id -> its index in out
  for (const RtLockSnapshotRow& row : rows) {
    std::optional<ClaimTeamKeyParts> k = parseClaimTeamKey(row.Path);
    if (!k) continue;
    // Both tests are needed: the same person on another machine, or another person whose machine
    // has the same slug, still counts as a team claim.
    if (ownRow(row, me) && k->machine == slug) continue;
    if (local.count(k->claimID)) continue;
    // Several rows can carry one claim id: src/ and lib/ under c_7_7 become one claim with two
    // paths, its holder and times taken from the first row. An index is kept because push_back may
    // move the elements.
    auto [it, added] = at.emplace(k->claimID, out.size());
    if (added) {
      FileClaim c;
      c.ID = k->claimID;
      c.Machine = k->machine;
      c.Source = "team";
      c.Holder = !row.HolderEmail.empty() ? row.HolderEmail : row.HolderUserID;
      c.Since = parseRowTime(row.Since);
      c.Until = parseRowTime(row.ExpiresAt);
      out.push_back(std::move(c));
    }
    out[it->second].Paths.push_back(std::move(k->path));
  }
  return out;
}

void claimTeamSweepOrphans(const std::string& root) {
  // Without the load, claims that are still only in the file would look like orphans and lose
  // their keys.
  claimsLoadRoot(root);
  std::vector<RtLockSnapshotRow> rows = claimTeamRows(root, true);
  if (rows.empty()) return;
  const std::string slug = claimMachineSlug();
  const std::string me = accountUserID();
  // Read after the snapshot on purpose: a claim made in between is in the table but not in the
  // rows. The other way round, its new keys would be released.
  const std::set<std::string> local = tableIDs();
  for (const RtLockSnapshotRow& row : rows) {
    std::optional<ClaimTeamKeyParts> k = parseClaimTeamKey(row.Path);
    // Keys of this user's other machines stay, because their claims are not in this table and
    // cannot be judged here.
    if (!k || k->machine != slug || local.count(k->claimID) || !ownRow(row, me)) continue;
    ignoreError(projects::teamReleaseMyLock(root, row.Path),
                "a key that stays is tried again by the orphan sweep of a later run");
  }
}

void installClaimTeamHooks() {
  ClaimTeamHooks h;
  h.publish = claimTeamPublish;
  h.release = claimTeamRelease;
  h.team = claimTeamClaims;
  h.sweepOrphans = claimTeamSweepOrphans;
  h.active = [](const std::string& root) { return projects::teamLockingActive(root); };
  h.editWarning = claimEditWarningFor;
  h.watchNotice = claimWatchNoticeFor;
  setClaimTeamHooks(std::move(h));
}

}  // namespace zv::writes
