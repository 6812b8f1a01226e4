// Review of agents' work before it lands: the project's review level, the
// queue of held items in "<root>/.zorvane/reviews.json", the review gate the
// write pipeline and code_lock consult before a write, plan submission, and
// the one-shot bypass an approved write passes the gate with.
//
// Review level (reviewLevel): "none" holds nothing; "plan" refuses writes of
// an agent without an approved plan; "write" holds every pipeline write as a
// pending review; "commit" holds no file write here. The team policy's
// "review_required" other than "none" overrides the local settings value;
// values outside the four are returned as they are and act like "none".
//
// The queue file: {"pending": [...], "plans": {...}}, one blank of indent per
// level, mode 0600. "pending" lists the held items oldest first, at most 500
// (the oldest are dropped); "plans" maps an agent codename in lower case to
// the end of its approved plan (RFC 3339 with fraction and offset; an entry
// whose time has passed counts as absent and stays). The file is replaced
// atomically (writeFileAtomic), so a crash leaves the old or the new queue. A
// missing file is an empty queue; a file that exists but cannot be read or
// decoded is renamed to "reviews.json.corrupt-<unix seconds>" (one log line)
// and then read as empty, so the next save never overwrites it. A failed save
// is reported to the caller: addReview records no event for an item that no
// file holds, and the gate tells the agent to retry.
//
// Review bypass: the run's set of one-shot keys (reviewBypassKey: the
// root, a zero byte, the path), each bound to the content hash (hashString) of
// the write a member approved. The gate lets through exactly one write of that
// path whose new content has that hash; any other write of the path meets the
// gate as usual and leaves the key in place.
//
// Times: every operation that reads the clock has a form taking `now`.
//
// Thread-safety: every function is safe from any thread. One mutex of the
// run's services object (reviewFileLock, beside the queues it keeps in
// memory) serialises every read-modify-write and every locked read of any
// project's reviews.json; the functions marked "caller holds
// reviewFileLock" expect it held, the others take it themselves. The bypass
// set belongs to the run's services object (projects/services.h; a test that
// installs its own starts with none) and has its own mutex, held for one
// insert or one test-and-remove. The
// level readers read files without any lock. The timeline event of addReview
// is recorded after the file lock is let go.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::writes {

inline constexpr std::string_view kReviewNone = "none";
inline constexpr std::string_view kReviewPlan = "plan";
inline constexpr std::string_view kReviewWrite = "write";
inline constexpr std::string_view kReviewCommit = "commit";
// The kinds of held file operations (their items name the operation's paths).
inline constexpr std::string_view kReviewDelete = "delete";
inline constexpr std::string_view kReviewMove = "move";
inline constexpr std::string_view kReviewCopy = "copy";

inline constexpr size_t kReviewMaxPending = 500;
inline constexpr std::chrono::hours kReviewPlanLifetime{8};
inline constexpr size_t kReviewPlanMaxBytes = 20000;

// One held item ("pending" of reviews.json); keys in this order, the ones
// marked "omitempty" left out when empty.
struct PendingReview {
  std::string ID;                  // "id": "rv_" + 12 lower-case hex digits
  std::string Kind;                // "kind": "write", "plan" or "commit"
  std::string Path;                // "path", omitempty: project-relative, "/"
  std::string Agent;               // "agent": the codename as given
  SysTime At{};                    // "at": UTC, RFC 3339 to the second, "Z"
  std::string Summary;             // "summary"
  std::string Content;             // "content", omitempty: the new file text
  std::string BaseHash;            // "base_hash", omitempty
  std::string Message;             // "message", omitempty (commit)
  std::vector<std::string> Paths;  // "paths", omitempty (commit)
  std::string Plan;                // "plan", omitempty
  // A held file operation: "path" is the path deleted or the source.
  std::string To;                       // "to", omitempty: the destination
  bool Recursive = false;               // "recursive", omitted when false
  bool Overwrite = false;               // "overwrite", omitted when false
  std::optional<int64_t> ConfirmCount;  // "confirm_count", omitted when absent
  // A held person-only request (projects/personconfirm.h): its parameters.
  std::string Params;  // "params", omitempty: a JSON object text
};

struct ReviewState {
  std::vector<PendingReview> pending;    // oldest first
  std::map<std::string, SysTime> plans;  // lower-case codename -> approved until
};

// The encoded item and its reader (unknown keys ignored; "at" unreadable ->
// the zero time).
Json pendingReviewToJson(const PendingReview& r);
PendingReview pendingReviewFromJson(const Json& j);

// "review_required" of the project's settings.json; "" when the file is
// missing, not JSON, or the value is not a text.
std::string readLocalReview(const std::string& root);
// The effective level (see above).
std::string reviewLevel(const std::string& root);

// "<root>/.zorvane/reviews.json".
std::string reviewsPath(const std::string& root);

// The mutex around every read-modify-write of any reviews.json.
std::mutex& reviewFileLock();

// The queue (caller holds reviewFileLock). Never fails: a missing file is
// empty; an unreadable or malformed one is set aside (see above) and empty.
ReviewState loadReviews(const std::string& root);
ReviewState loadReviews(const std::string& root, SysTime now);
// Writes the queue atomically (the data folder created 0755, the file 0600);
// caller holds reviewFileLock.
Status saveReviews(const std::string& root, const ReviewState& state);

// The writer of reviews.json: writeFileAtomic unless a test replaced it
// (writes/testing/review.h).
using ReviewFileWriter =
    std::function<Status(const std::string& path, std::string_view bytes, unsigned mode)>;

// "rv_" and 12 lower-case hex digits of 6 random bytes.
std::string newReviewID();

// Under the file lock: load, append, keep the newest 500, save. Only when the
// save succeeded, the event "review"/"pending" (agent, object the id,
// summary "review pending: " + summary) is recorded.
Status addReview(const std::string& root, const PendingReview& review);
Status addReview(const std::string& root, const PendingReview& review, SysTime now);

// Whether the agent (any letter case) holds a plan approval still in the
// future (takes the file lock).
bool planApproved(const std::string& root, std::string_view agent);
bool planApproved(const std::string& root, std::string_view agent, SysTime now);

// The bypass key of a path under a root: the root without trailing "/" and
// "\", a zero byte, the path's lock key (normalizeLockKey).
std::string reviewBypassKey(std::string_view root, std::string_view path);
// Sets the key's one-shot pass for a write whose content hash is contentHash
// (hashString of the approved content); a second add replaces the hash.
void addReviewBypass(const std::string& key, std::string contentHash);
// True, and the key removed, when the key is set with exactly this hash;
// otherwise false and the set unchanged.
bool takeReviewBypass(const std::string& key, std::string_view contentHash);
// Removes the key (the approved apply failed).
void dropReviewBypass(const std::string& key);

// The answer of the review gate.
struct ReviewGate {
  std::string text;  // the "⏸ [review_required] …" refusal when held
  bool held = false;
};

// The plan refusal text (built once; "<id>" stays in it as a placeholder).
const std::string& reviewPlanRefusal();

// The gate the write pipeline consults, holding the file's slot, after the
// edit mode produced the new content: the bypass (bound to the content's
// hash) passes; level "plan" without an approved plan is refused; level
// "write" queues the write and holds it (a failed save: held with the
// could-not-queue text, nothing queued); any other level passes.
ReviewGate reviewWriteGate(const std::string& root, std::string_view path, std::string_view agent,
                           std::string_view newContent);
ReviewGate reviewWriteGate(const std::string& root, std::string_view path, std::string_view agent,
                           std::string_view newContent, SysTime now);

// The gate of the other agent writes (file delete, move, copy, commit): the
// item describes the write (kind, agent, paths, flags; id, time and summary
// are filled here). A bypass set for bypassKey with the hash of
// reviewOpDigest(item) passes once; level "plan" without an approved plan is
// refused; level "write" holds the item, and level "commit" holds a commit;
// any other level passes. The held text: "⏸ [review_required] <what> held for
// review (<id>): a member approves it in Zorvane → Reviews, then it is
// applied. Nothing was changed yet."
ReviewGate reviewOpGate(const std::string& root, PendingReview item);
ReviewGate reviewOpGate(const std::string& root, PendingReview item, SysTime now);
// The text the bypass of a held operation is bound to: kind, paths and flags.
std::string reviewOpDigest(const PendingReview& item);
// The bypass key of a held operation: reviewBypassKey of its path, a zero
// byte and its kind.
std::string reviewOpBypassKey(std::string_view root, const PendingReview& item);

// The answer of a plan submission. ok false for an empty plan and for a plan
// that could not be queued (the review-plan route answers it with ok false).
struct PlanSubmission {
  std::string text;
  bool ok = false;
  std::string id;  // the new pending review's id, when one was queued
};
PlanSubmission submitPlan(const std::string& root, std::string_view agent, std::string_view plan);
PlanSubmission submitPlan(const std::string& root, std::string_view agent, std::string_view plan,
                          SysTime now);

}  // namespace zv::writes
