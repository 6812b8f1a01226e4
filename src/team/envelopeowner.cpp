// The owner side of the envelope engine: its entry points, the closing of
// automatic key rotations and the sealing of the due members' envelopes.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/hash.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/envelopeengine.h"
#include "team/hierarchy.h"
#include "team/keychecks.h"
#include "team/pull.h"
#include "team/runtime.h"

namespace zv::team {

namespace {

using nlohmann::json;

// Retry times and failure counts are kept in memory with the services, so a new run starts without
// any backoff.
struct OwnerEngineState {
  std::mutex ownerEngineMu;  // one owner run at a time
  // The rest is guarded by ownerEngineMu.
  std::map<std::string, Clock::Time> rotationTries;
  std::map<std::string, int64_t> rotationFailures;
  std::optional<Clock::Time> lastFullRun;
};
OwnerEngineState& ownerState() {
  return projects::services().state<OwnerEngineState>();
}

std::string nameOf(const projects::TeamInfo& t) {
  return t.name.empty() ? t.teamID : t.name;
}

// Gives an empty string for a non-object, an absent key or a value of another type, so that it can
// go into a log text without throwing.
std::string answerText(const json& a, const char* key) {
  if (!a.is_object()) return "";
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The caller holds ownerEngineMu. Without a readable master key of the right length the run ends
// silently, as on a member's computer.
void ownerRun(bool urgent) {
  Result<MasterKey> m = readMaster();
  if (!m || m->key.size() != kKeyBytes) return;
  SecretBytes master(std::move(m->key));
  // Verifiers and rotations come before the pause check below, so every run handles them, even one
  // that then skips the sealing.
  ensureOwnerKeyChecks();
  const int closed = ownerRotationsTick(master.view());
  OwnerEngineState& s = ownerState();
  const Clock& clock = projects::services().timerClock();
  const Clock::Time now = clock.now();
  // All conditions must hold to skip. A rotation closed just now forces the run on, because the
  // members' envelopes need the new key version.
  if (!urgent && envelopeInfosNow().due == 0 && closed == 0 && s.lastFullRun &&
      now - *s.lastFullRun < kOwnerRunEvery)
    return;
  // Recorded before any request: a failing service is asked at most every
  // 600 s unless a run is urgent or envelopes are due.
  s.lastFullRun = now;
  const EnvelopeOps ops = envelopeOps();
  Result<DueList> list = ops.dueMembers(false);
  if (!list) {
    logLine("envelopes: the list of members to seal could not be read: " + list.message());
    return;
  }
  int sealed = 0;
  // One member's failure is logged and the others still get their envelopes.
  for (const DueMember& member : list->members) {
    Status st = ownerSealMember(master.view(), list->orgID, list->onHub, member);
    if (!st) {
      logLine(fmt::format("envelope of {} not sealed: {}", member.email, st.message()));
      continue;
    }
    ++sealed;
  }
  if (sealed > 0) {
    logLine(fmt::format("envelopes: {} sealed for the members of your teams", sealed));
    accountSyncKick().send();
  }
}

}  // namespace

// ---- Rotation close -----------------------------------------------------------------

std::chrono::seconds rotationBackoff(int64_t failures) {
  // Failures 1, 2, 3 and 4 give 15, 30, 60 and 120 seconds. The two early returns also keep the
  // shift count at 1 or 2, so a count of 0 never shifts by a negative number.
  if (failures <= 1) return std::chrono::seconds(15);
  if (failures >= 4) return std::chrono::seconds(120);
  return std::chrono::seconds(15 << (failures - 1));
}

void setTeamRotationPending(const std::string& teamID, bool pending) {
  projects::editTeamRecords(teamID,
                            [pending](projects::TeamInfo& t) { t.rotationPending = pending; });
}

// Takes no lock itself: the tries and failures are guarded by ownerEngineMu, which the caller must
// hold. Returns how many rotations were closed.
int ownerRotationsTick(std::string_view master) {
  OwnerEngineState& s = ownerState();
  const Clock& clock = projects::services().timerClock();
  int closed = 0;
  for (const projects::TeamInfo& t : projects::knownTeams()) {
    if (t.role != "owner" || !t.rotationPending || t.keyVersion <= 0) continue;
    const int v = t.keyVersion;
    // A team without a recorded try goes straight on; only a failure starts the backoff.
    if (auto it = s.rotationTries.find(t.teamID); it != s.rotationTries.end()) {
      const std::chrono::seconds d = rotationBackoff(s.rotationFailures[t.teamID]);
      if (clock.now() - it->second < d) continue;
    }
    const TeamSyncReport report = rotationPull(t.teamID, v);
    // The new version may be closed only once the events sealed with older keys are applied here.
    // A team without projects has nothing to pull and counts as complete, but any project error
    // overrides that.
    bool complete = report.synced || report.projects.empty();
    std::string detail;
    for (const TeamSyncProjectState& p : report.projects)
      if (!p.error.empty()) {
        complete = false;
        detail += "; " + p.projectID + ": " + p.error;
      }
    // The timer fires one second after the backoff ends, so the check at the top of the loop no
    // longer skips the team: the first failure waits 15 seconds and the kick comes after 16.
    auto retry = [&] {
      s.rotationTries[t.teamID] = clock.now();
      const int64_t n = ++s.rotationFailures[t.teamID];
      envelopeOps().kickOwnerAfter(std::chrono::duration_cast<std::chrono::milliseconds>(
          rotationBackoff(n) + std::chrono::seconds(1)));
    };
    if (!complete) {
      // retry() raises the counter later, so the logged delay has to be worked out from the count
      // plus one.
      const int64_t next = s.rotationFailures[t.teamID] + 1;
      logLine(fmt::format(
          "team {}: key rotation waits — {} event(s) sealed below v{} not applied here yet{}; next "
          "attempt in {}",
          nameOf(t), report.missing, v, detail, formatDuration(rotationBackoff(next))));
      retry();
      continue;
    }
    const std::string check = keyVerifier(deriveTeamKey(master, t.teamID, v).view());
    Result<KeyCheckAnswer> r = teamTransport().keyCheckPost(t.teamID, v, check);
    // No answer and a refusal are treated alike; the log shows HTTP 0 when there was no answer.
    if (!r || r->status >= 400) {
      std::string reason = r ? answerText(r->answer, "message") : r.message();
      logLine(fmt::format("team {}: key rotation to v{} not closed (HTTP {} {})", nameOf(t), v,
                          r ? r->status : 0, reason));
      retry();
      continue;
    }
    s.rotationTries.erase(t.teamID);
    s.rotationFailures.erase(t.teamID);
    // The verifier enters the team record before the pending mark is dropped, because
    // ownerEnvelopeFor hands out a version only when the record has its verifier.
    setTeamKeyModel(t.teamID, 0, v, check);
    setTeamRotationPending(t.teamID, false);
    projects::markTeamNeedsRotation(t.teamID, false);
    ignoreError(updateTeamKeys([&](KeyStore& store) {
                  KeyStoreTeam* e = store.team(t.teamID);
                  if (!e) {
                    store.teams.push_back(KeyStoreTeam{t.teamID, t.name, 0, {}});
                    e = &store.teams.back();
                  }
                  // Only ever raised: a stored 3 becomes 4 for v4, a stored 5 stays.
                  if (e->current < v) e->current = v;
                  return Status::ok();
                }),
                "the team record and the marks are updated; the next owner run records the "
                "version in the key store");
    logLine(fmt::format("team {}: key turned to v{} after the full pull (automatic rotation, {})",
                        nameOf(t), v, formatRFC3339(nowTime())));
    ++closed;
  }
  return closed;
}

// ---- Entry points --------------------------------------------------------------------

void ownerEnvelopeTick(bool urgent) {
  // A tick that finds another run going gives up instead of blocking its caller;
  // ownerEnvelopeTickWait is the form that waits its turn.
  std::unique_lock lk(ownerState().ownerEngineMu, std::try_to_lock);
  if (!lk.owns_lock()) return;
  ownerRun(urgent);
}

void ownerEnvelopeTickWait(bool urgent) {
  std::lock_guard lk(ownerState().ownerEngineMu);
  ownerRun(urgent);
}

void teamEnvelopeTick() {
  memberEnvelopeTick();
  for (const projects::TeamInfo& t : projects::knownTeams())
    if (t.role == "owner") {
      // Once is enough for any number of owned teams, since the owner run goes through them all
      // itself.
      ownerEnvelopeTick(false);
      return;
    }
  // Due envelopes start an owner run even when no known team has the owner role.
  if (envelopeInfosNow().due > 0) ownerEnvelopeTick(false);
}

// ---- Sealing -------------------------------------------------------------------------

MemberEnvelope ownerEnvelopeFor(std::string_view master, const std::string& orgID, int64_t envSeq,
                                const DueMember& member) {
  MemberEnvelope env;
  env.orgID = orgID;
  env.memberRef = member.memberRef;
  env.email = member.email;
  env.gen = member.gen;
  env.envSeq = envSeq;
  env.issuedAt = formatRFC3339UTC(nowTime());
  for (const DueTeam& dt : member.teams) {
    EnvelopeTeam et;
    et.teamID = dt.teamID;
    et.name = dt.name;
    et.role = dt.role;
    et.projects = dt.projects;
    std::optional<projects::TeamInfo> known = projects::teamInfoAnywhere(dt.teamID);
    // The due list and the local record may differ, so the higher version bounds the loop: 3
    // listed and 4 recorded tries 1 to 4.
    const int64_t top = std::max<int64_t>(dt.keyVersion, known ? known->keyVersion : 0);
    for (int64_t v = 1; known && v <= top && v <= kMaxKeyVersion; ++v) {
      std::optional<std::string> check = known->checkFor(static_cast<int>(v));
      // A version without a verifier stays out, such as one whose rotation is not closed yet.
      // Verifiers for 1 and 3 with a top of 4 give keys 1 and 3 and currentV 3.
      if (!check) continue;
      SecretBytes key = deriveTeamKey(master, dt.teamID, v);
      // Keeps out a key derived from a master other than the one the recorded verifier was made
      // with.
      if (!verifierMatches(keyVerifier(key.view()), *check)) continue;
      et.keys.push_back({v, base64Encode(key.view())});
      et.currentV = v;
    }
    // A team without a local record is still listed, but with no keys.
    env.teams.push_back(std::move(et));
  }
  return env;
}

Status ownerSealMember(std::string_view master, const std::string& orgID, bool onHub,
                       const DueMember& member) {
  if (!validOrgID(orgID) || !validMemberRef(member.memberRef) || member.gen < 1)
    return Status::invalidArgument("malformed member row");
  SecretBytes personal = deriveMemberKey(master, orgID, member.memberRef, member.gen);
  const std::string verifier = memberVerifier(personal.view());
  const EnvelopeOps ops = envelopeOps();
  // A member without a verifier gets one registered before anything is sealed; if that fails, no
  // envelope is made.
  if (member.check.empty()) {
    json body = {{"member_ref", member.memberRef}, {"gen", member.gen}, {"check", verifier}};
    Result<ServiceAnswer> r = ops.teamServiceCall("POST", "/team/member-key", body);
    if (!r) return r.status();
    if (r->status >= 400)
      return Status::error(fmt::format("member key not registered (HTTP {} {})", r->status,
                                       answerText(r->answer, "error")));
  } else if (asciiLower(member.check) != verifier) {
    return Status::invalidArgument(
        "the server's personal-key verifier was made with another master key: regenerate this "
        "member's key");
  }
  // The same number goes into the envelope and into the request. It must rise, because the member
  // side refuses a sequence below the last one it opened.
  const int64_t seq = member.envSeq + 1;
  // The lambda ends the life of the plain envelope, with its team keys, before any request is
  // sent.
  Result<std::string> sealed = [&] {
    MemberEnvelope env = ownerEnvelopeFor(master, orgID, seq, member);
    return sealMemberEnvelope(personal.view(), env);
  }();
  // Cleared ahead of the error return and the network calls, none of which need the personal key.
  personal.clear();
  if (!sealed) return sealed.status();
  json body = {{"member_ref", member.memberRef},
               {"gen", member.gen},
               {"env_seq", seq},
               {"due_rev", member.dueRev}};
  if (onHub) {
    // The hub takes the bytes before the service records the sequence. In the other order a failed
    // hub store would leave a record newer than the hub's copy, which fetchEnvelopeDefault
    // refuses.
    Status put = ops.hubEnvelopePut(orgID, member.memberRef, member.gen, seq, *sealed);
    if (!put) return Status::error("the hub did not take the envelope: " + put.message());
    body["on_hub"] = true;
  } else {
    body["blob_b64"] = base64Encode(*sealed);
  }
  Result<ServiceAnswer> r = ops.teamServiceCall("PUT", "/team/envelope", body);
  if (!r) return r.status();
  if (r->status >= 400)
    return Status::error(
        fmt::format("envelope not stored (HTTP {} {})", r->status, answerText(r->answer, "error")));
  return Status::ok();
}

}  // namespace zv::team
