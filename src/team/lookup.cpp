/*
 * Answers which team keys this machine can use by joining two sources: the keys held in the store
 * and those the hierarchy derives for an owner. Each lookup takes its own copy of the store
 * through readStore and derives from that copy after the lock is released. storeTeamKeyPolicy is
 * the one writer here and changes the store only inside the updateTeamKeys callback.
 */
#include "team/lookup.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "projects/teamstub.h"
#include "team/hierarchy.h"
#include "team/keystore.h"
#include "team/runtime.h"

namespace zv::team {

namespace {

std::optional<KeyStore> readStore() {
  warmTeamKeysKey(false);
  std::lock_guard lk(teamKeysMu());
  Result<KeyStore> s = readTeamKeys();
  if (!s) return std::nullopt;
  return std::move(s.value());
}

}  // namespace

// A held key goes before a derived one of the same version, so a key stored under the policy below
// stays the one in use.
std::optional<SecretBytes> teamKeyFor(const std::string& teamID, int64_t version) {
  std::optional<KeyStore> s = readStore();
  if (!s) return std::nullopt;
  if (const KeyStoreTeam* e = s->team(teamID))
    for (const KeyStoreKey& k : e->keys)
      if (k.version == version) return SecretBytes::copyOf(k.key);
  return ownerDerivedKey(teamID, version, *s);
}

std::optional<LatestKey> teamLatestKey(const std::string& teamID) {
  std::optional<KeyStore> s = readStore();
  if (!s) return std::nullopt;
  const KeyStoreTeam* e = s->team(teamID);
  const KeyStoreKey* held = nullptr;
  if (e)
    for (const KeyStoreKey& k : e->keys)
      if (!held || k.version > held->version) held = &k;
  // 0 stands for no held key and is below every version that storeTeamKeyPolicy accepts. With v3
  // held and v5 derivable the answer is v5; with v5 held as well the held key is returned, and a
  // failed derivation falls back to the held one.
  const int64_t heldMax = held ? held->version : 0;
  if (std::optional<int64_t> v = ownerLatestVersion(teamID, *s); v && *v > heldMax)
    if (std::optional<SecretBytes> key = ownerDerivedKey(teamID, *v, *s))
      return LatestKey{std::move(*key), *v};
  if (held) return LatestKey{SecretBytes::copyOf(held->key), held->version};
  return std::nullopt;
}

std::vector<int64_t> teamKeyVersionsHeld(const std::string& teamID) {
  std::optional<KeyStore> s = readStore();
  if (!s) return {};
  // The set merges and sorts: versions 2 and 7 held, with an owner's latest of 4, give 1, 2, 3, 4,
  // 7.
  std::set<int64_t> versions;
  if (const KeyStoreTeam* e = s->team(teamID))
    for (const KeyStoreKey& k : e->keys)
      versions.insert(k.version);
  if (std::optional<int64_t> v = ownerLatestVersion(teamID, *s))
    for (int64_t i = 1; i <= *v; ++i)
      versions.insert(i);
  return {versions.begin(), versions.end()};
}

Status storeTeamKeyPolicy(const std::string& teamID, int64_t version, std::string_view key,
                          const std::string& source, bool replace) {
  if (teamID.empty() || version < 1)
    return Status::invalidArgument("team id and key version are required");
  if (key.size() != kKeyBytes)
    return Status::invalidArgument(
        fmt::format("team key must be {} bytes, got {}", kKeyBytes, key.size()));
  const std::optional<projects::TeamInfo> known = projects::teamByID(teamID);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return updateTeamKeys([&](KeyStore& s) -> Status {
    KeyStoreTeam* e = s.team(teamID);
    if (!e) {
      s.teams.push_back(KeyStoreTeam{teamID, "", 0, {}});
      e = &s.teams.back();
    }
    if (known && !known->name.empty()) e->name = known->name;
    for (KeyStoreKey& k : e->keys) {
      if (k.version != version) continue;
      // The same key again is a success that leaves its time alone, so a repeated delivery changes
      // no key; a different one needs replace.
      if (constantTimeEqual(k.key, key)) return Status::ok();
      if (!replace) {
        logLine(fmt::format(
            "team {}: key v{} NOT replaced \xE2\x80\x94 a different key is already held ({})",
            teamID, version, source));
        return Status::busy("a different key is already held for this version");
      }
      logLine(fmt::format("team {}: key v{} replaced with a different key ({})", teamID, version,
                          source));
      // Wiped before the assignment, which may release the old buffer with the key bytes still in
      // it.
      zeroBytes(k.key);
      k.key = std::string(key);
      k.at = now;
      return Status::ok();
    }
    e->keys.push_back(KeyStoreKey{version, std::string(key), now});
    return Status::ok();
  });
}

Result<SecretBytes> newTeamKey() {
  Result<std::string> k = teamRandom(kKeyBytes);
  if (!k) return k.status();
  return SecretBytes(std::move(k.value()));
}

}  // namespace zv::team
