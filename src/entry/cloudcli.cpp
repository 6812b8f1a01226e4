/*
 * Maps the words after `cloud` to one CLIPlan and runs it; no words and `status` give the same
 * request, and a known word with an extra one is refused.
 */
#include "entry/cloudcli.h"

namespace zv::entry {

const char* const kCloudUsage =
    "usage:\n"
    "  zorvane cloud           the link to the organisation's cloud and the persons signed in\n"
    "  zorvane cloud signin    sign a person in through the cloud (opens the browser)\n";

CLIPlan cloudCLIPlan(const CommandArgs& words) {
  if (words.empty() || (words.size() == 1 && words[0] == "status"))
    return cliRequest("GET", "/api/pf/status");
  if (words.size() == 1 && words[0] == "signin")
    return cliRequest("POST", "/api/pf/login", {}, std::string("{}"));
  return cliRefusal(kCloudUsage);
}

int cmdCloudCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(cloudCLIPlan(words));
}

}  // namespace zv::entry
