// Finding the team key: the key of one version (to open a received event),
// the newest key this machine can use (to seal a new one), and the versions
// it can open; from the key store, and on the owner's machine from the master
// key (team/hierarchy.h). Also the storing of a key received from elsewhere
// under a fixed policy, and fresh random keys.
//
// A store that cannot be read counts as holding nothing (no key, version 0,
// no versions), and then the master is not consulted either.
//
// Thread-safety: the lookups hold teamKeysMu only around the read, so two
// lookups may derive at once; storeTeamKeyPolicy runs one updateTeamKeys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace zv::team {

std::optional<SecretBytes> teamKeyFor(const std::string& teamID, int64_t version);
struct LatestKey {
  SecretBytes key;
  int64_t version = 0;
};
std::optional<LatestKey> teamLatestKey(const std::string& teamID);
std::vector<int64_t> teamKeyVersionsHeld(const std::string& teamID);
// source names where the key came from, for the log lines only.
Status storeTeamKeyPolicy(const std::string& teamID, int64_t version, std::string_view key,
                          const std::string& source, bool replace);
Result<SecretBytes> newTeamKey();

}  // namespace zv::team
