// The alerts' sources as a test gives them (the daemon gives them once, to
// installAlerts), replacing the run's whole.
//
// Thread-safety: as connect/alerts.h (safe from any thread).
#pragma once

#include "connect/alerts.h"

namespace zv::connect {

void setAlertSources(AlertSources s);

}  // namespace zv::connect
