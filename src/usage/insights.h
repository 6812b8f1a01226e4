// Session insights of the collection pass: the session-facts accumulator
// that every record of a pass passes through, its one-time back-fill over the
// logs already read, its pruning, and the insights view of the REST API.
//
// Today the accumulator keeps nothing, the back-fill does not run, the prune
// deletes nothing and GET /api/usage/insights answers 501 naming its route;
// the session insights fill these in.
//
// Thread-safety: an accumulator belongs to one pass (the pass runs under the
// collection lock); the free functions are safe from any thread.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "usage/readers.h"
#include "web/request.h"

namespace zv::usage {

// The per-session facts gathered over one pass.
class UsageSessFacts {
 public:
  // Every record the pass reads, daemon-tool-only records included.
  void note(const UsageRecord&) {}
  // Stores what the pass gathered inside the pass's write transaction.
  Status saveTx(kv::Tx&) { return Status::ok(); }
};

// The one-time back-fill over the files already read; true when it ran (the
// pass then writes "sess_facts_v1"). It may put seen sets into the pass's
// table under their paths.
bool usageSessBackfill(UsageSessFacts& acc, std::map<std::string, UsageSeen>& seen, SysTime now);
// Deletes facts older than the kept window.
void usageInsightsPrune(SysTime now);

// GET /api/usage/insights.
void apiUsageInsights(web::Response& w, web::Request& r);

}  // namespace zv::usage
