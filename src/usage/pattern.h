// The usage pattern and plan-limit windows of the collection pass: the
// pattern accumulator (usage by hour), its one-time back-fill, the flush of
// the Codex rate-limit windows, the pruning, and the pattern and limits
// views of the REST API.
//
// Today the accumulator keeps nothing, the back-fill does not run, the flush
// and the prune do nothing and GET /api/usage/pattern and /api/usage/limits
// answer 501 naming their routes; the usage pattern fills these in.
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

class UsagePatternAcc {
 public:
  void note(const UsageRecord&) {}
  Status saveTx(kv::Tx&) { return Status::ok(); }
};

// True when the back-fill ran (the pass then writes "hourly_v1").
bool usagePatternBackfill(UsagePatternAcc& acc, std::map<std::string, UsageSeen>& seen,
                          SysTime now);
// Stores the Codex rate-limit windows noted during the pass.
Status usageCodexWinFlushTx(kv::Tx& tx);
void usagePatternPrune(SysTime now);

// GET /api/usage/pattern and GET /api/usage/limits.
void apiUsagePattern(web::Response& w, web::Request& r);
void apiUsageLimits(web::Response& w, web::Request& r);

}  // namespace zv::usage
