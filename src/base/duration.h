// Window lengths as users read them: the short text of a time window
// ("2h", "90m", "1m30s") for listings and hints that say how far they reach.
// The parser of duration texts is `parseDuration` (base/settings.h); what
// `fmtWindow` writes reads back through it to the same length.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <chrono>
#include <string>

namespace zv {

// A whole number of hours gives "<n>h" ("24h"), else a whole number of
// minutes "<n>m" ("90m"), else the hours-minutes-seconds text of
// `formatDuration` ("1m30s", "1.5s"). Zero is "0h". (A fixed length said
// in full, such as a keeping time of "5m0s", is `formatDuration`'s text.)
std::string fmtWindow(std::chrono::nanoseconds d);

}  // namespace zv
