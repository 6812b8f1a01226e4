/*
 * Brings the key service, the local team records and the key store into line with the master key
 * held on this computer. ensureOwnerKeyChecks offers each missing verifier through the transport
 * slot, and a success goes through setTeamKeyModel into the team records, where the next run finds
 * it and skips that version. The store is updated once, after the loop, whatever became of the
 * registrations. postKeyCheck is the one request behind both default operations; failure times
 * live in KeyCheckState, which belongs to the running services object.
 */
#include "team/keychecks.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/hierarchy.h"
#include "team/keystore.h"
#include "team/recipients.h"
#include "team/service.h"

namespace zv::team {

namespace {

struct KeyCheckState {
  std::mutex mu;                                     // one run at a time, across its requests
  std::map<std::string, Clock::Time> keyCheckRetry;  // "<team>|<v>" → last failure; guarded by mu
};
KeyCheckState& keyCheckState() {
  return projects::services().state<KeyCheckState>();
}

// The request of both key-service operations.
Result<ServiceAnswer> postKeyCheck(const std::string& path, const std::string& teamID,
                                   int keyVersion, const std::string& verifier) {
  nlohmann::ordered_json body;
  body["check"] = verifier;
  body["key_version"] = keyVersion;
  body["team_id"] = teamID;
  Result<ServiceReply> r = teamServiceRequestFull("POST", path, body.dump());
  if (!r) return r.status();
  if (!r->rejection.isOk())
    return Status::error(fmt::format("HTTP {}: the server's answer did not verify ({})", r->status,
                                     r->rejection.message()));
  ServiceAnswer a;
  a.status = static_cast<int>(r->status);
  // An error status is parsed from the raw body, a success from the verified answer. Parsing does
  // not throw: a body that is not a JSON object leaves a.answer at its default, and the caller
  // still gets the status.
  nlohmann::json j =
      nlohmann::json::parse(r->status >= 400 ? r->rawBody : r->answer, nullptr, false);
  if (j.is_object()) a.answer = std::move(j);
  return a;
}

std::string nameOf(const projects::TeamInfo& t) {
  return t.name.empty() ? t.teamID : t.name;
}

}  // namespace

Result<KeyCheckAnswer> keyCheckPostDefault(const std::string& teamID, int keyVersion,
                                           const std::string& verifier) {
  Result<ServiceAnswer> r = postKeyCheck("/team/key-check", teamID, keyVersion, verifier);
  if (!r) return r.status();
  return KeyCheckAnswer{r->status, std::move(r->answer)};
}

Result<ServiceAnswer> keyVersionPostDefault(const std::string& teamID, int keyVersion,
                                            const std::string& verifier) {
  return postKeyCheck("/team/key-version", teamID, keyVersion, verifier);
}

Result<std::vector<KeysExportMember>> keysExportMembersDefault() {
  Result<DueList> list = envelopeOps().dueMembers(true);
  if (!list) return list.status();
  std::vector<KeysExportMember> out;
  for (const DueMember& m : list->members)
    out.push_back({m.memberRef, m.email, m.gen});
  return out;
}

void setTeamKeyModel(const std::string& teamID, int64_t k, int64_t v, const std::string& c) {
  projects::editTeamRecords(teamID, [&](projects::TeamInfo& t) {
    // The version is only ever raised: with the record at 3, k = 2 changes nothing, and k = 0 is
    // how ensureOwnerKeyChecks adds a verifier alone.
    if (k > t.keyVersion) t.keyVersion = static_cast<int>(k);
    if (v < 1) return;
    // A verifier already recorded for this version stays, even when c differs from it.
    for (const projects::TeamKeyCheck& e : t.keyChecks)
      if (e.v == v) return;
    t.keyChecks.push_back({static_cast<int>(v), c});
  });
}

void ensureOwnerKeyChecks() {
  KeyCheckState& s = keyCheckState();
  std::lock_guard run(s.mu);
  Result<MasterKey> m = readMaster();
  if (!m || m->key.size() != kKeyBytes) return;
  // Shared because the loop started at the end keeps using the master after this function has
  // returned.
  auto master = std::make_shared<SecretBytes>(std::move(m->key));
  const Clock& clock = projects::services().timerClock();
  const std::vector<projects::TeamInfo> owned = ownedTeams();
  const TeamTransport& transport = teamTransport();
  for (const projects::TeamInfo& t : owned) {
    // With key version 3, a recorded verifier for v1 and a rotation pending, only v2 is offered:
    // v1 is known and v3 belongs to the rotation.
    for (int v = 1; v <= t.keyVersion; ++v) {
      if (t.checkFor(v)) continue;
      if (t.rotationPending && v == t.keyVersion) continue;
      const std::string retryKey = t.teamID + "|" + std::to_string(v);
      if (auto it = s.keyCheckRetry.find(retryKey);
          it != s.keyCheckRetry.end() && clock.now() - it->second < kKeyCheckRetryAfter)
        continue;
      const std::string check = keyVerifier(deriveTeamKey(master->view(), t.teamID, v).view());
      Result<KeyCheckAnswer> r = transport.keyCheckPost(t.teamID, v, check);
      if (!r || r->status >= 400) {
        s.keyCheckRetry[retryKey] = clock.now();
        // The reason stays empty unless the answer carries a text "message"; a request that got no
        // reply is logged as HTTP 0.
        std::string reason;
        if (!r) {
          reason = r.message();
        } else if (auto msg = r->answer.find("message");
                   r->answer.is_object() && msg != r->answer.end() && msg->is_string()) {
          reason = msg->get<std::string>();
        }
        logLine(fmt::format("team {}: verifier of key v{} not registered (HTTP {} {})", nameOf(t),
                            v, r ? r->status : 0, reason));
        continue;
      }
      s.keyCheckRetry.erase(retryKey);
      setTeamKeyModel(t.teamID, 0, v, check);
      logLine(fmt::format("team {}: verifier of key v{} registered", nameOf(t), v));
    }
  }
  // Works from the list taken before the requests. A missing team is added with version 0 and then
  // raised; a higher version already in the store is kept, and an empty name does not overwrite a
  // known one.
  ignoreError(updateTeamKeys([&owned](KeyStore& store) {
                for (const projects::TeamInfo& t : owned) {
                  KeyStoreTeam* e = store.team(t.teamID);
                  if (!e) {
                    store.teams.push_back(KeyStoreTeam{t.teamID, "", 0, {}});
                    e = &store.teams.back();
                  }
                  if (!t.name.empty()) e->name = t.name;
                  if (e->current < t.keyVersion) e->current = t.keyVersion;
                }
                return Status::ok();
              }),
              "the next run records the owned teams again");
  projects::services().startLoop("team-master-recipient", [master](std::stop_token) {
    ensureMasterRecipient(master->view());
  });
}

}  // namespace zv::team
