// The level-1 memory view of a project, GET /api/project/<id>/level1: the
// decision notes in force and those superseded or retracted (with who
// corrected them and when), the traps of the newest checkpoints and the trap
// notes with the state of the code they are anchored to ("ok" every anchor
// found by name, "approx" some missing or found only by keyword, "missing"
// none found, "text" no anchor), and the latest checkpoint of each agent on
// each topic; with the project's idle and unresolved day settings.
//
// "limit" (default 300; outside 1…2000 it is 300) caps each decision list and
// the traps; a trap past it is skipped before its anchors are resolved. All
// anchors of one request are resolved through one proof source. The view only
// reads and always answers 200 (an empty view without databases).
//
// Thread-safety: a free function; the stores take their own read
// transactions and the proof source belongs to the request.
#pragma once

#include <string>

#include "base/http_iface.h"
#include "base/httpreq.h"

namespace zv::knowledge {

inline constexpr int kLevel1DefaultLimit = 300;
inline constexpr int kLevel1MaxLimit = 2000;
// The newest current memory records the view reads.
inline constexpr int kLevel1Memories = 500;

void apiLevel1(HttpResponse& w, web::Request& r, const std::string& project);

}  // namespace zv::knowledge
