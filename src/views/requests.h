// The person's requests as the super-overview and the Agents page read them:
// one prompt typed into an agent host (`OVRequest`), kept in the bucket
// "requests" of the project's sessions database under "%019d:%s" (the prompt's
// Unix nanoseconds, the main session's code), so keys sort by time.
//
// The writers: a prompt of a main session records a request and ends the
// session's previous one (ovReqRecord); the session's stop ends its open one
// (ovReqClose). Each prompt prunes the oldest entries: those older than 60
// days or beyond the newest 20,000, at most 500 at a time, so the prompt's
// transaction stays short (the hook that makes it runs on a time budget).
//
// Thread-safety: both writers hold ovReqMu (one per run, in the services
// object) around their whole write transaction; the read takes one read
// transaction and no lock; safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/dbs.h"

namespace zv::views {

inline constexpr const char* kRequestsBucket = "requests";

struct OVRequest {
  std::string ID;  // "r" + the key's nanoseconds without leading zeros
  SysTime At{};
  std::string By;
  std::string Text;
  std::string Session;
  std::string Task;
  std::string TaskKey;
  SysTime Ended{};
};

Json ovRequestToJson(const OVRequest& r);
Result<OVRequest> ovRequestFromJson(std::string_view text);
// "%019d:%s" of the time's Unix nanoseconds and the session code; with an
// empty session the bound of a time range.
std::string ovReqKey(SysTime at, const std::string& session);

inline constexpr size_t kReqOpenLook = 400;  // keys the open-request search looks at
inline constexpr size_t kReqKeep = 20000;    // entries kept
inline constexpr size_t kReqPruneMax = 500;  // deletions per prompt
inline constexpr int kReqKeepDays = 60;      // calendar days kept

// The prompt as a request text: white space runs joined by one blank; empty
// for a slash command's markup; more than 120 code points cut to 119 and "…".
std::string ovReqText(std::string_view prompt);

// The session's open request among the newest 400 keys: its key and record.
struct OVReqOpen {
  std::string key;
  OVRequest req;
};
std::optional<OVReqOpen> ovReqOpenOf(kv::Bucket& b, std::string_view session);
// Deletes the oldest keys older than 60 calendar days before now or beyond
// the first 20,000, at most 500.
Status ovReqPrune(kv::Bucket& b, SysTime now);

// The run's lock around every write of the bucket.
std::mutex& ovReqMu();
// Stores the request (its ID set from its key), ending the session's open
// one at r.At, then prunes; a failure stores nothing and is not reported.
void ovReqRecord(const projects::SessionsDBPtr& sdb, OVRequest r);
// Ends the session's open request at `at`, binding it to the task when one
// is given (id and key); nothing without an open request.
struct OVReqTask {
  std::string id, key;
};
void ovReqClose(const projects::SessionsDBPtr& sdb, std::string_view session, SysTime at,
                const std::optional<OVReqTask>& task);

// The requests of [from, to), oldest first, preceded by the last one before
// `from` while it was still open at `from` and began less than 24 hours
// before it. Empty (never absent) without databases or bucket.
std::vector<OVRequest> overviewRequestsIn(const projects::SessionsDBPtr& sdb, SysTime from,
                                          SysTime to);

}  // namespace zv::views
