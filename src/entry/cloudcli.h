// The command-line client of this PC's organisation cloud link, a thin client
// of the daemon's /api/pf routes:
//   cloud            the link's status (GET /api/pf/status)
//   cloud signin     starts a person's sign-in; the daemon opens the browser
//                    and the answer names the address (POST /api/pf/login)
// Pairing itself is the `pair` word. Anything else prints the usage on
// standard output with exit code 1 and sends nothing.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

extern const char* const kCloudUsage;

CLIPlan cloudCLIPlan(const CommandArgs& words);

int cmdCloudCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
