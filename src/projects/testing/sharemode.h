// Sets the team share mode the data folder's decision reads for a folder of
// a team project (TeamServices::teamShareModeForRoot), keeping the other
// members of the run's team services table.
//
// Thread-safety: test-only; call on the test's main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "projects/teamstub.h"

namespace zv::projects::testing {

inline void setTeamShareMode(
    std::function<std::optional<std::string>(const std::string& root)> fn) {
  TeamServices ts = teamServicesTable();
  ts.teamShareModeForRoot = std::move(fn);
  setTeamServices(std::move(ts));
}

}  // namespace zv::projects::testing
