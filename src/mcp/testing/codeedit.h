// The write road of code_edit as a test replaces it for its run (the daemon
// keeps editViaPipeline).
//
// Thread-safety: set from the test's thread before the calls it serves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "writes/pipeline.h"

namespace zv::mcp {

// The write road the tool hands its request to: editViaPipeline unless a test
// put another in for its run (an empty function puts the real road back; a
// test that installs its own services object starts with the real road).
using CodeEditRoad =
    std::function<writes::EditOutcome(const std::string& root, const writes::PipeStorePtr& store,
                                      std::string_view runID, const writes::EditRequest& req)>;
void setCodeEditRoad(CodeEditRoad road);

}  // namespace zv::mcp
