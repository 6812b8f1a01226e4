// The hosted team service as the team log reaches it: every request goes
// through the account service's one request helper (base/servicerequest.h),
// against the build's own target unless a test set another on its services
// object. With no service address every call fails with kNotOnNewCloud and
// sends nothing, and each caller takes its failure path.
//
//   teamServerCall      a JSON request; the answer object. With a platform
//                       team transport installed (team/pfactive.h) a POST of
//                       a table of texts to "/team/project-path" goes over
//                       the platform link instead and answers {}.
//   fetchTeamEventsHTTP one page of a team project's server log (GET
//                       "/team/events"), the default of the archive's
//                       page-fetch hook.
//
// Both send nothing while no account is signed in on this machine (the
// target's user id empty or "0"): they fail with kNoAccountSignedIn, or with
// kNotOnNewCloud in a build without a service address.
//
// An answer below 400 whose signature does not verify is an error: "HTTP %d:
// the server's answer did not verify (<why>)". Ids in the query string are
// percent-escaped, so no id can add or change a query member.
//
// Thread-safety: safe from any thread; a test sets its target at its head.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/servicerequest.h"
#include "team/pfactive.h"
#include "team/runtime.h"

namespace zv::team {

inline constexpr std::string_view kNoAccountSignedIn = "no account is signed in on this computer";

// The target in use (the one a test set, team/testing/seams.h, else
// buildServiceTarget()).
ServiceTarget teamServiceTarget();
// kNoAccountSignedIn when the target has an address and its user id is
// empty or "0", else ok (without an address every call fails with
// kNotOnNewCloud all the same).
Status teamAccountRefusal();

// One request through the helper, unfolded: the status, the raw body, the
// verified answer and the verification's result (base/servicerequest.h).
Result<ServiceReply> teamServiceRequestFull(std::string_view method, std::string_view pathQuery,
                                            const std::optional<std::string>& body);

// One request through the helper, folded as licenseRequest folds it but with
// the team service's refusal text for an answer that did not verify.
Result<std::string> teamServiceRequest(std::string_view method, std::string_view pathQuery,
                                       const std::optional<std::string>& body);

// A JSON request; the answer decoded as an object ("<path>: malformed
// response" when it is not one).
Result<nlohmann::json> teamServerCall(std::string_view method, std::string_view path,
                                      const nlohmann::json& body);

// GET "/team/events?team_id=…&project_id=…&since_seq=…&limit=…" (limit 200 when
// 0 or below): the page's events and its "next_seq" (the asked sequence when
// the answer has none below it); "team/events: malformed response" for an
// answer that does not decode.
Result<PageResult> fetchTeamEventsHTTP(const std::string& teamID, const std::string& projectID,
                                       int64_t after, int limit);

}  // namespace zv::team
