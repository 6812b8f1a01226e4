// Member envelopes kept on an organisation's company hub instead of at the
// team service (which then records only that the envelope exists, "on_hub").
// The hub of an organisation is that of the first team of the organisation,
// among the known teams and then the dormant ones, whose server record names
// a web address; requests go through the team's hubCall (projects layer),
// path "/api/me/team/envelope".
//
//   hubEnvelopeGet  GET: {"member_ref", "gen", "check", "env_seq", "blob_b64"}
//                   "the hub's envelope answer is malformed" for a body that
//                   is not that object, "the hub sent an empty envelope" for
//                   a blob that is empty or not Base64
//   hubEnvelopePut  PUT {"member_ref", "gen", "env_seq", "blob_b64"}; the
//                   answer body is not read
// Without a hub team: "no team of this organization is set to its company
// hub on this computer" (fetch), "... of your organization ..." (store).
// Errors of hubCall pass through unchanged.
//
// Thread-safety: no state; the team lists are copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "team/envelopeinfo.h"

namespace zv::team {

std::optional<std::string> hubTeamOfOrg(const std::string& orgID);
Result<EnvelopeOps::HubEnvelope> hubEnvelopeGet(const std::string& orgID);
Status hubEnvelopePut(const std::string& orgID, const std::string& memberRef, int64_t gen,
                      int64_t envSeq, const std::string& sealed);

}  // namespace zv::team
