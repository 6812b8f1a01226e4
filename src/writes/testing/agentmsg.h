// The clock of an agent message store, as a test moves the time of the run's
// store (the daemon's store reads the system clock).
//
// Thread-safety: the clock may be replaced from any thread; a message posted
// or fetched meanwhile reads the old clock or the new one.
#pragma once

#include <mutex>
#include <utility>

#include "writes/agentmsg.h"

namespace zv::writes::testing {

struct AgentMsgStoreAccess {
  // Empty: the system clock.
  static void setClock(AgentMsgStore& store, WallClockFn now) {
    std::lock_guard lk(store.clockMu_);
    store.now_ = std::move(now);
  }
};

}  // namespace zv::writes::testing
