// The brief code confirmation seam: the session tracker hands every pre, post,
// post-fail and prompt event's acting session code, the daemon's time and the
// declared names to briefCodeConfirm, which confirms the brief deliveries
// pending for them and passes each confirmed delivery's items to the trace
// hints (traceNoteDelivered). Until briefs record their deliveries nothing is
// pending, so the least form confirms nothing; the owner of the deliveries
// installs the real one with setBriefCodeConfirm.
//
// Thread-safety: safe from any thread; install before serving.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace zv::agents {

using BriefCodeConfirmFn =
    std::function<void(const std::string& code, SysTime at, const std::vector<std::string>& names)>;

void briefCodeConfirm(const std::string& code, SysTime at, const std::vector<std::string>& names);
// An empty function restores the least form.
void setBriefCodeConfirm(BriefCodeConfirmFn fn);

}  // namespace zv::agents
