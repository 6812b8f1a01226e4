// The automatic connect's inputs as a test gives them: the mode file, the
// home folder, the daemon's environment, the clock and the start delay.
//
// Thread-safety: change them from the test's thread while no connect runs.
#pragma once

#include <functional>

#include "connect/auto.h"

namespace zv::connect {

// Changes the run's inputs in place (a default-made value restores them all).
void editConnectAutoSeams(const std::function<void(ConnectAutoSeams&)>& edit);

}  // namespace zv::connect
