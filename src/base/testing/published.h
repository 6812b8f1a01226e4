// What the account service would publish, as a test gives it: the release
// notes of the help tool and the installation guide, each replacing the
// machine state's value whole and setting its received flag.
//
// Thread-safety: as base/published.h (safe from any thread).
#pragma once

#include <string>
#include <vector>

#include "base/published.h"

namespace zv {

void setAIInfo(std::vector<AIInfoEntry> entries);
void setAIExtInstallation(std::string rawJSON);

}  // namespace zv
