// The project map: one short plain-text page telling an agent or a person
// what the project's memory holds — journal topics with their last
// checkpoint, code maps, open to-dos, forms waiting for a person, fact cards,
// recent notes and the size of the code index; each heading names the tool
// that opens its items. Built afresh from the stores on every request; nothing
// is kept for it.
//
// Orders: topics by their latest event, newest first (equal times by topic,
// byte order); code maps by update time, newest first (equal times by key);
// to-dos and forms newest created first; fact cards and recent notes newest
// first, at most 8 lines each. Only the 500 newest notes are looked at.
// Times are written in the zone the stored time carries.
//
//   GET /api/project/<id>/map   the text (text/plain); 404 when the project's
//       symbol store cannot be had
//
// Thread-safety: free functions; the stores are made per call. Safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/timefmt.h"
#include "index/store.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// White space runs made one blank, the ends trimmed; more than n code points
// (n at least 1) cut to n - 1 followed by "…".
std::string clip(std::string_view text, size_t n);

// The status, agent type and next step of a checkpoint payload ("stato" and
// "prossimo" fill empty ones); all empty when the payload does not decode so.
struct CheckpointGist {
  std::string status;
  std::string agentType;
  std::string next;
};
CheckpointGist checkpointGist(std::string_view payload);

// The map text; st and sdb may be absent. now decides which notes are recent.
std::string buildOverview(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                          const std::string& root, SysTime now);

void apiOverview(HttpResponse& w, web::Request& r, const std::string& project);

}  // namespace zv::knowledge
