// POST /api/project/{id}/file-delete, file-move and file-copy: the REST door
// of the file operations (writes/fileops.h) for agents and scripts.
//
//   1. an unknown project answers 404 "project not found";
//   2. the route word names the operation ("file-delete" → "file_delete",
//      "file-move" → "file_move", "file-copy" → "file_copy"); any other word
//      gets the not-found answer;
//   3. the body is read up to 64 MiB (413 "request body too large (max
//      67108864 bytes)", refused before it is read) and decoded as
//      {"path", "from", "to", "agent", "recursive", "overwrite",
//      "confirm_count", "run_id"}; anything else answers 400 "invalid JSON
//      body";
//   4. the identity rule (agentRefusal with the operation name) answers
//      {"ok": false, "message": …};
//   5. the operation runs (fileOpViaPipeline) with the project's symbol
//      store (none when it cannot be opened);
//   6. messages other agents left for the caller come first in "message";
//   7. the answer is recorded in the project's savings log (briefServed,
//      the operation name and the touched paths joined by ", ");
//   8. the answer is writeToolResult's object with "paths", status 200.
//
// Steps 3, 4 and 6 to 8 are the doors' shared steps (writes/editroute.h).
//
// Thread-safety: no state of its own; any request thread.
#pragma once

#include <string>
#include <string_view>

#include "web/request.h"

namespace zv::writes {

struct FileOpRequest;

// Fills the request's fields from the body; false for a body that is not a
// JSON object or holds a member of the wrong type.
bool decodeFileOpRequest(std::string_view body, FileOpRequest& req);

void apiFileOp(web::Response& w, web::Request& r, const std::string& project,
               const std::string& word);

}  // namespace zv::writes
