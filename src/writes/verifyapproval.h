// The person's approval of the commands a project's settings ask the daemon
// to run. A repository brings its own .zorvane/settings.json, so a command
// named there ("verify_command") is outside input: it runs only once the
// person approved that exact text for that project. An approval is kept in
// the state folder, outside every project, as the project folder and the
// SHA-256 of the command text; a changed command is a new text and waits
// again.
//
// Persistence: "zorvane.verify-approvals.json" of the state folder (mode
// 0600, written atomically): {"approvals":[{"root","hash","at"}]}, at most
// 256 per project (the oldest go first). A file that does not decode counts
// as no approval and is replaced by the next one.
//
// REST (the verify-command endpoint under /api/project/{id}/):
//   GET   {"configured", "command", "hash", "approved"} for anyone the API
//         guard lets in, so an agent and the CLI see the state too.
//   POST  {"hash": h} with a dashboard session only (401 otherwise): h must
//         be the hash of the command the settings hold now (409 "the verify
//         command changed since it was shown; review it again" otherwise, 400
//         "bad json", 404 "no verify command is set"); the answer is the GET
//         form.
//
// Thread-safety: every function is safe from any thread; one mutex of the
// run's services object guards the file's read-change-write.
#pragma once

#include <string>

#include "base/result.h"
#include "web/request.h"

namespace zv::writes {

// The approval key of a command text: its SHA-256, 64 lower-case hex digits.
std::string verifyCommandHash(const std::string& command);

// True when the person approved exactly this command for the project folder.
bool verifyCommandApproved(const std::string& root, const std::string& command);

// Records the person's approval of the command for the project folder.
Status approveVerifyCommand(const std::string& root, const std::string& command);

void apiVerifyCommand(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::writes
