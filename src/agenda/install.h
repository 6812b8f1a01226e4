// The agenda's place in the daemon, in one step: its REST resource in the web
// router's slot "routeAgenda" (/api/agenda and below, behind the REST
// guards). The ticker is started by the web server's start hook
// (agendaStart of agenda/reminders.h).
//
// Thread-safety: call once per services object at start, before the server
// serves.
#pragma once

#include "base/result.h"

namespace zv::agenda {

Status installAgenda();

}  // namespace zv::agenda
