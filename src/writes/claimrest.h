// The claims REST routes under /api/project/<id>/ (the per-project router
// hands the words "claim" and "claims" to routeClaims):
//   GET    claims[?path=p]   the live claims, local and team, with their
//                            overlapping pairs ({claims, team, count, overlaps,
//                            advisory})
//   POST   claim             makes a claim (body {paths, path, agent, session,
//                            subagent, provider, ttl, note}; query path values
//                            and ttl too)
//   POST   claim/release     releases claims (body {id, paths, path}; query id
//                            and path values)
//   DELETE claim?id=         the same from the query alone (no body is read)
// Any other method or word answers 405 with the usage text. A POST body is
// read up to 1 MiB (413 "request body too large" beyond); an empty body is an
// empty request; one that does not decode, or whose keys have the wrong JSON
// type, answers 400 "invalid JSON body: " and the decoder's message, and
// nothing is claimed or released.
//
// Thread-safety: handlers may run on any number of threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::web {
class Request;
class Response;
}  // namespace zv::web

namespace zv::writes {

inline constexpr size_t kClaimBodyLimit = 1 << 20;

// The usage text of the 405 answer for the project id.
std::string claimsUsageText(std::string_view project);

// A time to live from a raw JSON value: a number of seconds (saturating at the
// largest count of nanoseconds), a duration text ("90m", "1h30m"), else 0.
std::chrono::nanoseconds parseClaimTTL(std::string_view raw);

// The handler of the words "claim" (extra "release" for claim/release) and
// "claims".
void routeClaims(web::Response& w, web::Request& r, const std::string& project,
                 const std::string& word, const std::string& extra);

// Installs routeClaims in its slot of the per-project router.
Status installClaimRoutes();

}  // namespace zv::writes
