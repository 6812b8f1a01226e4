// The REST side of the offline outbox: /api/outbox and /api/outbox/flush (one
// handler, behind the router's local API guard). GET lists the queue of every
// outbox (outboxListing), POST flushes them to the daemon's own port and
// answers the counts (outboxResultJSON); any other method is 405 "GET lists
// the queue, POST flushes it". The query "root" (trimmed) adds that folder's
// project outbox, mapped to that root, registered or not.
//
// Thread-safety: any thread; a POST waits for a running flush of the process
// (the outbox's one flush mutex). The replays reach the daemon on other
// workers of its growing pool, so a POST while the flusher runs never holds
// the worker a replay needs.
#pragma once

#include <string>

#include "base/result.h"
#include "web/request.h"

namespace zv::agents {

// The port the daemon serves (kept by outboxStartFlusher), for the flushes of
// the REST side: the dashboard's bound port when known, else the kept one.
std::string outboxDaemonPort();

void apiOutboxFlush(web::Response& w, web::Request& r);

// Registers apiOutboxFlush in its route slot.
Status installOutboxRoute();

}  // namespace zv::agents
