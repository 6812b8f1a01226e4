// Registration of team key verifiers by an owner's machine: from the master
// key it derives each team key of its owned teams (known and dormant), and
// registers, through the transport's keyCheckPost, the verifier of every
// version from 1 up to the team's key version that the team record does not
// carry yet (a version that a rotation under way registers itself is left
// out). A failure is logged and not offered again for 10 minutes on the run's
// clock (keyCheckRetry, in memory only: a restart tries every missing one
// again). A run ends by recording the owned teams in the key store and
// starting the master recipient's registration ("team-master-recipient").
//
// setTeamKeyModel mirrors what was registered into the local team records
// (known and dormant) without waiting for the next team list.
//
// The key-service requests' defaults: POST "/team/key-check" (the transport
// slot keyCheckPost) and POST "/team/key-version", body {"check",
// "key_version", "team_id"} in that order; an answer that does not verify
// gives "HTTP %d: the server's answer did not verify (%v)"; a status of 400 or
// more is returned as it came.
//
// Thread-safety: ensureOwnerKeyChecks holds its lock across the requests, so
// runs follow one another; teamKeysMu, the team-state read lock and its write
// lock are each taken in turn inside, never two at once.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "team/envelopeinfo.h"
#include "team/runtime.h"

namespace zv::team {

inline constexpr std::chrono::minutes kKeyCheckRetryAfter{10};

void ensureOwnerKeyChecks();
// K raises the records' key version; V (at least 1) adds the verifier C when
// the record has none of that version.
void setTeamKeyModel(const std::string& teamID, int64_t k, int64_t v, const std::string& c);

Result<KeyCheckAnswer> keyCheckPostDefault(const std::string& teamID, int keyVersion,
                                           const std::string& verifier);
Result<ServiceAnswer> keyVersionPostDefault(const std::string& teamID, int keyVersion,
                                            const std::string& verifier);
Result<std::vector<KeysExportMember>> keysExportMembersDefault();

}  // namespace zv::team
