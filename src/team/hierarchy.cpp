/*
 * Derives team and personal keys from one master key and decides which version of a team key an
 * owner may use. latestFor sets the upper version bound, ownerDerivedKey hands out a key within it
 * unless a registered verifier disagrees, and ownerLatestVersion asks ownerDerivedKey about the
 * bound itself. teamKeyState turns the same facts into a state word without handing out a key.
 */
#include "team/hierarchy.h"

#include <algorithm>
#include <set>

#include "base/hash.h"
#include "team/labels.h"

namespace zv::team {

namespace {

std::optional<projects::TeamInfo> findTeam(const std::string& teamID) {
  return projects::teamInfoAnywhere(teamID);
}

// Gives 0 for a member, and as versions start at 1, that alone makes ownerDerivedKey refuse them
// all. For an owner, a team at key version 3 with a store entry at 5 gives 5.
int64_t latestFor(const projects::TeamInfo& t, const KeyStore& store) {
  if (t.role != "owner") return 0;
  int64_t l = t.keyVersion;
  if (const KeyStoreTeam* e = store.team(t.teamID)) l = std::max(l, e->current);
  return l;
}

// Keeps 16 of the 32 MAC bytes, which makes 32 hex digits, and wipes the full MAC before
// returning.
std::string verifierOf(std::string_view key, std::string_view label) {
  std::string mac = hmacSha256(key, label);
  std::string out = hexEncode(std::string_view(mac).substr(0, 16));
  zeroBytes(mac);
  return out;
}

}  // namespace

SecretBytes hkdf32(std::string_view secret, std::string_view salt, std::string_view info) {
  Result<std::string> k = hkdfSha256(secret, salt, info, kKeyBytes);
  // Only an output length out of range fails; 32 bytes never does.
  if (!k) return SecretBytes();
  return SecretBytes(std::move(k.value()));
}

SecretBytes deriveTeamKey(std::string_view master, std::string_view teamID, int64_t version) {
  return hkdf32(master, kTeamKeySalt, std::string(teamID) + ":" + std::to_string(version));
}

SecretBytes deriveMemberKey(std::string_view master, std::string_view orgID,
                            std::string_view memberRef, int64_t gen) {
  return hkdf32(master, kMemberKeySalt,
                std::string(orgID) + ":" + std::string(memberRef) + ":" + std::to_string(gen));
}

std::string keyVerifier(std::string_view teamKey) {
  return verifierOf(teamKey, kTeamVerifierLabel);
}

std::string memberVerifier(std::string_view personalKey) {
  return verifierOf(personalKey, kMemberVerifierLabel);
}

bool verifierMatches(std::string_view computed, std::string_view registered) {
  if (computed.size() != registered.size()) return false;
  std::string r(registered);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return constantTimeEqual(computed, r);
}

std::vector<projects::TeamInfo> ownedTeams() {
  std::vector<projects::TeamInfo> out;
  std::set<std::string> seen;
  // The role is tested before the id is recorded, so a known team held as a member does not hide a
  // dormant record owned under the same id.
  for (projects::TeamInfo& t : projects::knownTeams())
    if (t.role == "owner" && seen.insert(t.teamID).second) out.push_back(std::move(t));
  for (projects::DormantTeam& d : projects::dormantTeams())
    if (d.team.role == "owner" && seen.insert(d.team.teamID).second)
      out.push_back(std::move(d.team));
  return out;
}

std::optional<SecretBytes> ownerDerivedKey(const std::string& teamID, int64_t v,
                                           const KeyStore& store) {
  if (store.master.size() != kKeyBytes || v < 1) return std::nullopt;
  std::optional<projects::TeamInfo> t = findTeam(teamID);
  if (!t) return std::nullopt;
  if (v > latestFor(*t, store)) return std::nullopt;
  SecretBytes key = deriveTeamKey(store.master, teamID, v);
  // hkdf32 reports failure as an empty key, which must not reach the verifier check or the caller.
  if (key.size() != kKeyBytes) return std::nullopt;
  std::optional<std::string> check = t->checkFor(static_cast<int>(v));
  if (check && !verifierMatches(keyVerifier(key.view()), *check)) return std::nullopt;
  return key;
}

std::optional<int64_t> ownerLatestVersion(const std::string& teamID, const KeyStore& store) {
  std::optional<projects::TeamInfo> t = findTeam(teamID);
  if (!t) return std::nullopt;
  const int64_t l = latestFor(*t, store);
  if (l >= 1 && ownerDerivedKey(teamID, l, store)) return l;
  return std::nullopt;
}

Result<MasterKey> readMaster() {
  // The lock covers just the read of the store; the lambda releases it before the result is
  // examined.
  Result<KeyStore> s = [] {
    warmTeamKeysKey(false);
    std::lock_guard lk(teamKeysMu());
    return readTeamKeys();
  }();
  if (!s) return s.status();
  MasterKey m;
  // A store without a full-length master is a success with an empty key, not an error.
  if (s->master.size() == kKeyBytes) {
    m.key = s->master;
    m.at = s->masterAt;
  }
  return m;
}

std::string teamKeyState(const KeyStore& store, const projects::TeamInfo& t) {
  const KeyStoreTeam* e = store.team(t.teamID);
  // l is the version an owner should be able to derive, h the highest version actually held.
  int64_t l = t.keyVersion, h = 0;
  if (e) {
    l = std::max(l, e->current);
    for (const KeyStoreKey& k : e->keys)
      h = std::max(h, k.version);
  }
  if (t.role == "owner") {
    if (store.master.size() == kKeyBytes) {
      std::optional<std::string> check = t.checkFor(static_cast<int>(l));
      if (!check) return "unregistered";
      SecretBytes key = deriveTeamKey(store.master, t.teamID, l);
      if (!verifierMatches(keyVerifier(key.view()), *check)) return "mismatch";
      return "ok";
    }
    // Without a master an owner is judged by held keys: version 3 held at key version 3 is "ok",
    // while key version 0 stays "no_master" whatever is held.
    if (t.keyVersion >= 1 && h >= t.keyVersion) return "ok";
    return "no_master";
  }
  if (h == 0) return "missing";
  // The highest held version decides: keys 1 and 2 at key version 3 are "outdated". At key version
  // 0 there is nothing to compare with, so a held key is "ok".
  if (t.keyVersion >= 1 && h < t.keyVersion) return "outdated";
  return "ok";
}

std::string teamKeyStateOf(const projects::TeamInfo& t) {
  Result<KeyStore> s = [] {
    warmTeamKeysKey(false);
    std::lock_guard lk(teamKeysMu());
    return readTeamKeys();
  }();
  // An unreadable store gives the same answer as an empty one.
  if (!s) return t.role == "owner" ? "no_master" : "missing";
  return teamKeyState(*s, t);
}

}  // namespace zv::team
