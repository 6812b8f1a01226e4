// The team key hierarchy: every team key (per team and version) and every
// personal key (per organisation, member and generation) derives from the
// owner's master key with HKDF-SHA256, and each key has a verifier (the first
// 16 bytes of HMAC-SHA256 over a fixed label, as 32 lower-case hex digits)
// that travels in place of the key. The owner-side queries answer which teams
// the user owns, the key of one version an owner may use, the newest such
// version, and each team's key state.
//
// Derivations (decimal numbers without sign or padding):
//   team key      HKDF(master, "fribosk-vamp-nox/1", "<team>:<version>")
//   personal key  HKDF(master, "pelqins-dorvat-wim/1", "<org>:<member ref>:<gen>")
//
// Thread-safety: the derivations are pure; the queries read the key store
// under teamKeysMu and the team state through copies, never holding both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "projects/teamstub.h"
#include "team/keystore.h"

namespace zv::team {

// 32 bytes of HKDF-SHA256 (extract with the salt, expand with the info).
SecretBytes hkdf32(std::string_view secret, std::string_view salt, std::string_view info);
SecretBytes deriveTeamKey(std::string_view master, std::string_view teamID, int64_t version);
SecretBytes deriveMemberKey(std::string_view master, std::string_view orgID,
                            std::string_view memberRef, int64_t gen);
std::string keyVerifier(std::string_view teamKey);
std::string memberVerifier(std::string_view personalKey);
// Constant-time comparison after a length check (a registered verifier is
// lower-cased first).
bool verifierMatches(std::string_view computed, std::string_view registered);

// The teams the user owns: known teams first, then dormant ones; each id once.
std::vector<projects::TeamInfo> ownedTeams();
// The key of version v an owner may use: derived from the stored master when
// the team is known (or dormant) with the role "owner", v is in 1..L (L the
// larger of the team's key version and the store entry's current), and the
// derived key matches the registered verifier of v when there is one.
std::optional<SecretBytes> ownerDerivedKey(const std::string& teamID, int64_t v,
                                           const KeyStore& store);
// L when ownerDerivedKey(L) yields a key; never an older version instead.
std::optional<int64_t> ownerLatestVersion(const std::string& teamID, const KeyStore& store);

struct MasterKey {
  std::string key;  // empty or 32 bytes; the caller wipes it
  int64_t at = 0;
};
Result<MasterKey> readMaster();

// "unregistered", "mismatch", "ok", "no_master", "missing", "outdated".
std::string teamKeyState(const KeyStore& store, const projects::TeamInfo& team);
std::string teamKeyStateOf(const projects::TeamInfo& team);

}  // namespace zv::team
