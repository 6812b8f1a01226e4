// The person's requests as the super-overview and the Agents page read them:
// one prompt typed into an agent host (`OVRequest`), kept in the bucket
// "requests" of the project's sessions database under "%019d:%s" (the prompt's
// Unix nanoseconds, the main session's code), so keys sort by time.
//
// Built so far: the record and the window read. The writers of the prompt and
// stop paths fill the bucket; until they land it stays empty and the readers
// find nothing.
//
// Thread-safety: the read takes one read transaction and no lock; safe from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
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

// The requests of [from, to), oldest first, preceded by the last one before
// `from` while it was still open at `from` and began less than 24 hours
// before it. Empty (never absent) without databases or bucket.
std::vector<OVRequest> overviewRequestsIn(const projects::SessionsDBPtr& sdb, SysTime from,
                                          SysTime to);

}  // namespace zv::views
