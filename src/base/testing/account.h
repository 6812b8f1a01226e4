// What the account service would give this machine, as a test gives it: the
// service's base address (a local stub) and the published delay for holding
// a team lock after a write into a cloud-synced folder. Both go into the
// process's account record; resetAccount() puts them back.
//
// Thread-safety: as base/account.h (one short lock around the record).
#pragma once

#include <string>

#include "base/account.h"

namespace zv {

// An empty address goes back to the build's serviceBaseURL().
void setAccountBaseURL(std::string url);
// In whole seconds; 0 or less: none published.
void setAccountCloudReleaseDelaySeconds(int seconds);

}  // namespace zv
