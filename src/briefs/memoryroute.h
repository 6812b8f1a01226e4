// GET /api/project/<id>/memory: what happened in a project over a window,
// for the dashboard and the memory command: the window's notes, file edits
// and tool calls, and with a topic that topic's journal rows, paged from the
// newest end ("limit" up to 1000, "offset" rows skipped). "id" answers that
// one record whole instead. A topic without "since" widens the window to
// 24 hours, and a topic with no journal event at all says so in "note". An
// unknown project is 404 "project not found".
//
// Thread-safety: a free function that only reads. Safe from any thread.
#pragma once

#include <string>

#include "base/http_iface.h"
#include "base/httpreq.h"

namespace zv::briefs {

// The page size with a topic when only an offset is given, and the most rows
// of one page.
inline constexpr int kMemoryPageDefault = 40;
inline constexpr int kMemoryPageMax = 1000;

void apiMemory(HttpResponse& w, web::Request& r, const std::string& project);

}  // namespace zv::briefs
