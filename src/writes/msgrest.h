// Agent messages over HTTP: POST /api/project/<id>/msg deposits a short
// message ({"text", "agent", "to"}; no "to" is every other agent), GET
// collects the caller's waiting messages and marks them delivered to it.
// The messages live in the run's in-memory message store (agentmsg.h): one
// hour, at most 50 per project, never on disk.
//
// A message that is refused (no sender, no real text) is 200 {"ok": false,
// "message"}; a bad request is a 4xx {"error"}. The agent-identity guard runs
// in the project router first.
//
// Thread-safety: free functions over the message store, which serialises
// deposits and collections. Safe from any thread.
#pragma once

#include <string>

#include "base/http_iface.h"
#include "base/httpreq.h"

namespace zv::writes {

inline constexpr size_t kMsgBodyLimit = size_t(64) << 20;

void apiMsgPost(HttpResponse& w, web::Request& r, const std::string& project);
void apiMsgList(HttpResponse& w, web::Request& r, const std::string& project);

}  // namespace zv::writes
