// The review routes: agents submit plans, members list what the review gate
// holds and decide on it (writes/review.h keeps the queue).
//
//   POST /api/project/{id}/review-plan   apiReviewPlan    {ok, message}
//   GET  /api/teams/reviews              apiReviews       {ok, pending, policy}
//   POST /api/teams/reviews/approve      apiReviewDecide  {ok, applied, message}
//   POST /api/teams/reviews/reject       apiReviewDecide  {ok, applied}
//
// The per-project router refuses a review-plan call without a codename; the
// team routes answer only a dashboard session (routeTeams43's guard).
//
// A decision takes the item out of the queue under the review file lock and
// saves the queue before anything else happens; a save that fails answers
// 500 and leaves the item queued. Then, outside the lock: an approved write
// is applied once through the write road (fileEditSerialized, the agent's
// synthetic backup run) with the one-shot review bypass bound to the held
// content's hash, so the road's own base-hash check answers 409 "stale" when
// the file changed since the hold; an approved commit goes through the
// agent git commit; an approved plan lets its agent write for 8 hours. The
// approver is the team author identity, else the local event author.
//
// Thread-safety: handlers keep no state of their own; the review file lock
// (writes/review.h) is held from the load to the save of a decision and for
// the read of the list, never during the apply, the commit or the events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "web/request.h"

namespace zv::writes {

inline constexpr size_t kReviewDecisionBodyLimit = size_t{64} << 10;
inline constexpr size_t kReviewDiffLines = 200;
inline constexpr size_t kReviewQueueEvents = 2000;

// The folder of a team request: with a team id the team project's folder
// among the teams this machine knows; without one the path of the registered
// project named by `project`. nullopt when there is none.
std::optional<std::string> reviewRoot(const std::string& teamID, const std::string& projectID,
                                      const std::string& project);

// A diff side: at most its first 200 lines, then a "…" line.
std::string reviewDiffSide(std::string_view text);

// {"before": the file's current text (empty when it cannot be read),
//  "after": the held content}, each side cut as above. The file is reached
// through containedPath and read only when it is a regular file.
nlohmann::ordered_json reviewDiff(const std::string& root, const std::string& path,
                                  std::string_view after);

// " — " and the trimmed reason cut to 200 bytes, or "" for a blank reason.
std::string reasonSuffix(std::string_view reason);

// The pending reviews of the project's timeline, newest first (rows of id,
// kind, agent, at, summary, member): the newest 2000 "review" events of the
// open databases (none open: empty); a decided id hides its older pending
// events.
nlohmann::ordered_json teamReviewQueue(const std::string& root);

// The approver of a decision: the team author identity, else the author of
// local events.
std::string reviewApprover();

void apiReviewPlan(web::Response& w, web::Request& r, const std::string& project);
void apiReviews(web::Response& w, web::Request& r);
void apiReviewDecide(web::Response& w, web::Request& r, bool approve);

// Registers review-plan in its project route slot and the three team routes.
Status installReviewRoutes();

}  // namespace zv::writes
