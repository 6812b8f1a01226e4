// The member side of the envelope engine and the envelope states.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/hash.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/envelopeengine.h"
#include "team/hierarchy.h"
#include "team/jsonmembers.h"
#include "team/outbox.h"
#include "team/recipients.h"
#include "team/service.h"
#include "team/testing/seams.h"

namespace zv::team {

namespace {

using nlohmann::json;

// Lives in the state of the current services, so a replaced fetch function belongs to one run;
// with an empty fetch, fetchEnvelope uses the default.
struct FetchSlot {
  std::mutex mu;
  std::function<FetchedEnvelope(const std::string&)> fetch;  // guarded by mu
};
FetchSlot& fetchSlot() {
  return projects::services().state<FetchSlot>();
}

// Whatever information is already known goes along with the error, because fetchAndApplyEnvelope
// records the env_seq of a failed attempt too.
FetchedEnvelope fetchFailed(std::string msg, EnvelopeInfo info = {}, std::string code = "") {
  FetchedEnvelope f;
  f.info = std::move(info);
  f.error = EnvelopeError{std::move(code), std::move(msg)};
  return f;
}

// The key store as it is now (read under its lock, worked on as a copy).
Result<KeyStore> readStoreNow() {
  // Called before teamKeysMu is taken, so the mutex covers just the read.
  warmTeamKeysKey(false);
  std::lock_guard lk(teamKeysMu());
  return readTeamKeys();
}

// Whether the held personal key is the one the information names.
bool keyIsCurrent(const KeyStoreOrg& entry, const EnvelopeInfo& info) {
  // Both parts must agree. Callers test for an empty check first, since an absent verifier says
  // nothing about the key.
  return entry.gen == info.gen && memberVerifier(entry.key) == asciiLower(info.check);
}

// The known teams, then the dormant ones (the first record of an id wins).
std::map<std::string, projects::TeamInfo> teamRecordsNow() {
  std::map<std::string, projects::TeamInfo> out;
  // emplace leaves an existing entry alone, which is what gives a known team priority over a
  // dormant one with the same id.
  for (projects::TeamInfo& t : projects::knownTeams())
    out.emplace(t.teamID, std::move(t));
  for (projects::DormantTeam& d : projects::dormantTeams())
    out.emplace(d.team.teamID, std::move(d.team));
  return out;
}

}  // namespace

// ---- Fetching -------------------------------------------------------------------------

FetchedEnvelope fetchEnvelopeDefault(const std::string& orgID) {
  Result<ServiceReply> r =
      teamServiceRequestFull("GET", "/team/envelope?org=" + escapePathSegment(orgID), std::nullopt);
  if (!r) return fetchFailed(r.message());
  // Tested before the body is parsed, so no field is read from a rejected answer.
  if (!r->rejection.isOk())
    return fetchFailed(fmt::format("HTTP {}: the server's answer did not verify ({})", r->status,
                                   r->rejection.message()));
  // A refusal (400 or more) carries no signed envelope: its raw body says why.
  json j = json::parse(r->status >= 400 ? r->rawBody : r->answer, nullptr, false);
  // Parsing without exceptions turns malformed JSON into a non-object, so it ends here together
  // with "ok": false. A plain-text 502 page gives the message "HTTP 502" and an empty code.
  if (!j.is_object() || !boolOf(j, "ok")) {
    std::string msg = j.is_object() ? textOf(j, "message") : std::string();
    if (msg.empty()) msg = fmt::format("HTTP {}", r->status);
    return fetchFailed(std::move(msg), {}, j.is_object() ? textOf(j, "error") : std::string());
  }
  EnvelopeInfo info;
  info.orgID = textOf(j, "org_id");
  // applyEnvelope finds the key store entry by this id, so the id asked for fills in when the
  // answer names none.
  if (info.orgID.empty()) info.orgID = orgID;
  info.memberRef = textOf(j, "member_ref");
  info.gen = intOf(j, "gen");
  info.envSeq = intOf(j, "env_seq");
  info.check = textOf(j, "check");
  info.sealed = true;
  info.onHub = boolOf(j, "on_hub");
  // For a hub envelope the service holds only the record; the sealed bytes come from the hub.
  if (info.onHub) {
    Result<EnvelopeOps::HubEnvelope> hub = envelopeOps().hubEnvelopeGet(orgID);
    if (!hub) return fetchFailed(hub.message(), info);
    const EnvelopeInfo& h = hub->info;
    const bool differs =
        h.envSeq != info.envSeq || h.gen != info.gen || h.memberRef != info.memberRef;
    // With 7 recorded by the site, a hub copy at 6 fails here. A copy at 8 goes on with the hub's
    // own numbers, because the member reference, generation and sequence used for opening must be
    // those that came with the bytes.
    if (differs && h.envSeq < info.envSeq)
      return fetchFailed("the hub's envelope is older than the one the site recorded", info);
    FetchedEnvelope f;
    f.sealed = std::move(hub->sealed);
    f.info = h;
    return f;
  }
  Result<std::string> blob = base64Decode(textOf(j, "blob_b64"));
  if (!blob || blob->empty()) return fetchFailed("the server sent an empty envelope", info);
  FetchedEnvelope f;
  f.sealed = std::move(*blob);
  f.info = std::move(info);
  return f;
}

// An empty function brings the default fetch back.
void setFetchEnvelope(std::function<FetchedEnvelope(const std::string&)> fetch) {
  FetchSlot& s = fetchSlot();
  std::lock_guard lk(s.mu);
  s.fetch = std::move(fetch);
}

FetchedEnvelope fetchEnvelope(const std::string& orgID) {
  std::function<FetchedEnvelope(const std::string&)> f;
  {
    FetchSlot& s = fetchSlot();
    std::lock_guard lk(s.mu);
    // Copied out so that the call runs without the lock: a slow request does not hold up
    // setFetchEnvelope, and a fetch function may replace itself without a deadlock.
    f = s.fetch;
  }
  return f ? f(orgID) : fetchEnvelopeDefault(orgID);
}

// ---- Applying -------------------------------------------------------------------------

namespace {

// The apply; `rollback` tells the refusal of an envelope older than the one
// opened last.
Result<std::vector<std::string>> applyEnvelope(const std::string& sealed, const EnvelopeInfo& info,
                                               bool& rollback) {
  rollback = false;
  // The team records are read before the key store is locked, so the two
  // locks are never held together.
  const std::map<std::string, projects::TeamInfo> records = teamRecordsNow();
  std::vector<std::string> names;
  std::vector<std::string> cleared;
  Status st = updateTeamKeys([&](KeyStore& store) -> Status {
    // Both lists are filled inside the change function, so each call of it has to start from empty
    // ones.
    names.clear();
    cleared.clear();
    KeyStoreOrg* entry = store.org(info.orgID);
    if (!entry) return Status::notFound("no personal key for this organization on this computer");
    // Only a strictly older envelope is refused. With 5 stored, 4 sets the rollback flag, while 5
    // may be opened again.
    if (entry->envSeq > info.envSeq) {
      rollback = true;
      return Status::invalidArgument(
          "the server handed over an envelope OLDER than the last one opened here: refused (it "
          "would take a newer key version away)");
    }
    // The generation must match in any case; the verifier is compared only when the information
    // carries one.
    if (entry->gen != info.gen ||
        (!info.check.empty() && memberVerifier(entry->key) != asciiLower(info.check)))
      return Status::invalidArgument(
          "the personal key on this computer is not the current one: paste the new key the team "
          "owner gives you");
    Result<MemberEnvelope> env =
        openMemberEnvelope(entry->key, info.orgID, info.memberRef, info.gen, info.envSeq, sealed);
    // Nothing in the store has changed up to here, so an envelope that does not open leaves the
    // keys as they were.
    if (!env) return env.status();
    const int64_t now = unixSeconds(nowTime());
    for (const EnvelopeTeam& et : env->teams) {
      if (et.teamID.empty()) continue;
      auto rec = records.find(et.teamID);
      KeyStoreTeam* team = store.team(et.teamID);
      if (!team) {
        store.teams.push_back(KeyStoreTeam{et.teamID, "", 0, {}});
        // Taken after push_back, which may move the teams already in the vector.
        team = &store.teams.back();
      }
      if (!et.name.empty()) team->name = et.name;
      std::map<int64_t, std::string> keys = et.teamKeys();
      bool stored = false;
      for (auto& [v, key] : keys) {
        if (rec != records.end()) {
          // Only versions with a verifier in the local record can be compared. A mismatch drops
          // that one key; the team's other keys are still stored.
          std::optional<std::string> check = rec->second.checkFor(static_cast<int>(v));
          if (check && !verifierMatches(keyVerifier(key), *check)) {
            logLine(fmt::format(
                "team {}: key v{} in the envelope does not match the team's verifier — not stored",
                et.teamID, v));
            zeroBytes(key);
            continue;
          }
        }
        bool held = false;
        for (KeyStoreKey& k : team->keys)
          if (k.version == v) {
            // The old key is overwritten before the assignment, which could otherwise leave its
            // bytes behind in released memory.
            zeroBytes(k.key);
            k.key = key;
            k.at = now;
            held = true;
          }
        if (!held) team->keys.push_back(KeyStoreKey{v, key, now});
        zeroBytes(key);
        stored = true;
      }
      // A team whose keys were all skipped is not reported, and its missing-key mark stays.
      if (stored) {
        names.push_back(et.name.empty() ? et.teamID : et.name);
        cleared.push_back(et.teamID);
      }
    }
    // Recorded even if single keys were skipped, so memberEnvelopeTick does not take the same
    // envelope for a new one at its next pass.
    entry->envSeq = info.envSeq;
    entry->memberRef = info.memberRef;
    return Status::ok();
  });
  if (!st) return st;
  // Done only after the store update succeeded, so no mark goes away for a key that was not
  // written.
  for (const std::string& id : cleared)
    clearMissingKey(id);
  return names;
}

}  // namespace

Result<std::vector<std::string>> applyMemberEnvelope(const std::string& sealed,
                                                     const EnvelopeInfo& info) {
  bool rollback = false;
  return applyEnvelope(sealed, info, rollback);
}

// Fetch and apply share one failure path: either sets f.error, and the code below the success
// return records the attempt and its message. Success erases both records of the organization.
EngineResult<std::vector<std::string>> fetchAndApplyEnvelope(const std::string& orgID) {
  FetchedEnvelope f = fetchEnvelope(orgID);
  EngineResult<std::vector<std::string>> out;
  if (!f.error) {
    bool rollback = false;
    Result<std::vector<std::string>> names = applyEnvelope(f.sealed, f.info, rollback);
    zeroBytes(f.sealed);
    if (names) {
      EnvelopeInfoState& s = envelopeInfoState();
      std::lock_guard lk(s.envelopeInfoMu);
      s.envelopeTries.erase(orgID);
      s.envelopeErrors.erase(orgID);
      out.value = std::move(*names);
      return out;
    }
    // Only the refusal of an older envelope gets a code; other apply failures carry just their
    // message.
    f.error = EnvelopeError{rollback ? "envelope_rollback" : "", names.message()};
  }
  const Clock::Time now = projects::services().timerClock().now();
  {
    EnvelopeInfoState& s = envelopeInfoState();
    std::lock_guard lk(s.envelopeInfoMu);
    // The sequence is kept with the time so that memberEnvelopeTick can tell a repeat of this
    // envelope from a newer one.
    s.envelopeTries[orgID] = EnvelopeTry{now, f.info.envSeq};
    s.envelopeErrors[orgID] = f.error->msg;
  }
  // Moved last, because the message is still copied into envelopeErrors above.
  out.error = std::move(*f.error);
  return out;
}

// Works on one snapshot of the information and of the key store. The key store lock is not held
// during the requests, and a failure for one organization does not stop the next.
void memberEnvelopeTick() {
  const std::vector<EnvelopeInfo> infos = envelopeInfosNow().infos;
  Result<KeyStore> store = readStoreNow();
  if (!store) return;
  if (store->fromV1) {
    // Writing back drops the hand-pasted team keys of the old format.
    Status st = updateTeamKeys([](KeyStore&) { return Status::ok(); });
    if (st) logLine(kKeyStoreConvertedLog);
  }
  ensureMemberRecipientsAsync(*store);
  bool opened = false;
  const Clock& clock = projects::services().timerClock();
  for (const EnvelopeInfo& info : infos) {
    const KeyStoreOrg* entry = store->org(info.orgID);
    // An envelope is wanted only if it is newer than the one opened last: stored 4 and listed 4 is
    // skipped, listed 5 goes on.
    if (!entry || !info.sealed || info.check.empty() || entry->envSeq >= info.envSeq) continue;
    if (!keyIsCurrent(*entry, info)) continue;  // shown as "invalid" until a new key is pasted
    {
      EnvelopeInfoState& s = envelopeInfoState();
      std::lock_guard lk(s.envelopeInfoMu);
      auto it = s.envelopeTries.find(info.orgID);
      // After a failed attempt at 5, a listed 5 waits for kEnvelopeRetryAfter, while a listed 6 is
      // tried at once.
      if (it != s.envelopeTries.end() && it->second.seq >= info.envSeq &&
          clock.now() - it->second.at < kEnvelopeRetryAfter)
        continue;
    }
    EngineResult<std::vector<std::string>> r = fetchAndApplyEnvelope(info.orgID);
    if (!r.ok()) {
      logLine(fmt::format("envelope of organization {} not opened: {}", info.orgID, r.error.msg));
      continue;
    }
    logLine(fmt::format("envelope of organization {} opened (env_seq {}): {}", info.orgID,
                        info.envSeq, fmt::join(*r.value, ", ")));
    opened = true;
  }
  // One sync for the whole pass, however many envelopes were opened.
  if (opened)
    projects::services().startLoop("team-sync", [](std::stop_token) { projects::teamSyncNow(); });
}

// ---- States ---------------------------------------------------------------------------

std::string personalStateOf(const KeyStore& store, const EnvelopeInfo& info) {
  const KeyStoreOrg* entry = store.org(info.orgID);
  if (!entry) return "missing";
  // Without a verifier the key cannot be called wrong, so that case falls through to "waiting".
  if (!info.check.empty() && !keyIsCurrent(*entry, info)) return "invalid";
  // A stored 0 means that no envelope was opened yet. Stored 3 against listed 3 is "ok"; against
  // listed 4 it is "waiting".
  if (info.sealed && !info.check.empty() && entry->envSeq != 0 && entry->envSeq >= info.envSeq)
    return "ok";
  return "waiting";
}

std::string teamEnvelopeState(const projects::TeamInfo& team) {
  // Owners and teams without an organization have no envelope state, which the empty string tells.
  if (team.role == "owner" || team.orgID.empty()) return "";
  std::optional<EnvelopeInfo> info = envelopeInfoFor(team.orgID);
  if (!info) return "waiting";
  Result<KeyStore> store = readStoreNow();
  if (!store) return "missing";
  return personalStateOf(*store, *info);
}

std::string orgIDLabel(const std::string& orgID) {
  // Known teams are searched first, then dormant ones, then invites; records without an owner
  // address are passed over.
  for (const projects::TeamInfo& t : projects::knownTeams())
    if (t.orgID == orgID && !t.ownerEmail.empty()) return t.ownerEmail;
  for (const projects::DormantTeam& d : projects::dormantTeams())
    if (d.team.orgID == orgID && !d.team.ownerEmail.empty()) return d.team.ownerEmail;
  for (const projects::TeamInvite& i : projects::knownInvites())
    if (i.orgID == orgID && !i.ownerEmail.empty()) return i.ownerEmail;
  return "organization " + orgID;
}

}  // namespace zv::team
