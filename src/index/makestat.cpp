/*
 * Fills savings records, taking each id from one process-wide atomic that nextStatId advances by
 * compare-and-swap.
 */
#include "index/makestat.h"

#include <atomic>
#include <string>

#include "base/timefmt.h"

namespace zv::index {
namespace {

std::atomic<int64_t> lastStatId{0};

}  // namespace

int64_t nextStatId() {
  int64_t now = unixNano(nowTime());
  int64_t last = lastStatId.load(std::memory_order_relaxed);
  for (;;) {
    // With last at 100, a clock reading of 90 or 100 gives 101.
    int64_t next = now > last ? now : last + 1;
    // A failed exchange reloads last, so the retry recomputes next; relaxed order suffices because
    // no other data is published through it.
    if (lastStatId.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

projects::SavedRecord makeStat(std::string_view tool, std::string_view query,
                               std::string_view sender, int64_t tokens) {
  projects::SavedRecord r;
  r.ID = std::to_string(nextStatId());
  r.Sender = std::string(sender);
  r.Tool = std::string(tool);
  r.Query = std::string(query);
  r.CompTokens = tokens;
  r.Timestamp = nowTime();
  return r;
}

}  // namespace zv::index
