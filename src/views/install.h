// The project administration routes of the dashboard, put into the web
// router's slots in one step: the project list with its unread counters and
// seen marks, the settings and paths routes, and the index, database and
// system-log routes (projectlist.h, projectsettings.h, indexroutes.h).
//
// Thread-safety: call once at start, before the server serves.
#pragma once

#include "base/result.h"

namespace zv::views {

Status installProjectViewRoutes();

}  // namespace zv::views
