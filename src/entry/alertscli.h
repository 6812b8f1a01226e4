// The `alerts` word: the dashboard's alert list and the actions on a key.
//   zorvane alerts [--fresh] [--project=<id>]
//   zorvane alerts snooze|dismiss|restore <key> [--project=<id>]
//
// Thread-safety: plain functions.
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

extern const char* const kAlertsUsage;

CLIPlan alertsCLIPlan(const CommandArgs& words);

int cmdAlertsCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
