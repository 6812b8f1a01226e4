// The savings record of one served code answer (the tool, the query, who
// asked and the answer's estimated tokens), built by every code answer before
// it is appended to the project's savings log.
//
// Record ids are the current time in Unix nanoseconds, made strictly
// increasing across the process (an id is never below the previous id + 1),
// so two answers built at the same instant still get distinct ids.
//
// Thread-safety: makeStat may be called from any thread (one atomic clock).
#pragma once

#include <cstdint>
#include <string_view>

#include "projects/dbs.h"

namespace zv::index {

// ID: the process-wide increasing nanosecond clock in decimal; Timestamp: the
// current time read again. RawRequest, CodeMapRef and SessionID stay empty.
projects::SavedRecord makeStat(std::string_view tool, std::string_view query,
                               std::string_view sender, int64_t tokens);

// The next id of the clock behind makeStat: max(now, last + 1).
int64_t nextStatId();

}  // namespace zv::index
