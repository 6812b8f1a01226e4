// The team author of the project memory's records: stamping a new record with
// this machine's team author identity, and the author filter of the readers.
//
// Both stand on projects::teamProjectForRoot and projects::teamAuthorIdentity,
// whose least forms know no team: then nothing is stamped and the filter "me"
// matches the records that carry no author. The team layer installs the real
// ones.
//
// Also the answer of a record just published to its team (writeTeamShareJSON).
//
// Thread-safety: free functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/http_iface.h"
#include "base/json.h"
#include "projects/teamstub.h"

namespace zv::memory {

// Fills an empty author with the team author identity when root is the
// folder of a team project; otherwise leaves it alone. Never fails.
void stampTeamAuthor(const std::string& root, std::string& author);

// The author filter: trimmed and lower-cased, "" or "all" match every record;
// "me" matches an empty author or one equal to this machine's team author
// identity ignoring case; any other value an author equal to it ignoring case.
bool authorFilterMatches(std::string_view filter, std::string_view author);

// The record as JSON with status 200, with the outcome of its publication:
// shared: "shared" true; otherwise "shared" false, "queued", "queued_reason"
// and "queued_message" (left out when empty), the members then in ascending
// byte order. A record of no team, or one that is not an object, is written
// unchanged.
void writeTeamShareJSON(HttpResponse& w, Json record, const projects::TeamShareResult& share);

}  // namespace zv::memory
