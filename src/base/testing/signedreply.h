// This machine's reply key of the account service, as a test gives it (no
// exchange of keys exists in this build).
//
// Thread-safety: as base/signedreply.h (safe from any thread).
#pragma once

#include <string>

namespace zv {

// "" again: replies are read unencrypted.
void setServerAESKey(std::string hexKey);

}  // namespace zv
