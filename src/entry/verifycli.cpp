/*
 * Turns the words after `verify` into one request or a usage refusal; verifyCLIPlan decides
 * without sending, and cmdVerifyCLI runs the plan.
 */
#include "entry/verifycli.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace zv::entry {

std::string verifyCLIUsage() {
  return "usage: zorvane verify <projectid>                  the verify command and its approval\n"
         "       zorvane verify <projectid> approve <hash>   approve it (the person, on the "
         "dashboard's Review page)\n";
}

CLIPlan verifyCLIPlan(const CommandArgs& words) {
  if (words.empty() || trimSpace(words[0]).empty()) return cliRefusal(verifyCLIUsage());
  CLIPlan p;
  p.path = cliProjectPath(words[0], "verify-command");
  if (words.size() == 1) {
    p.method = "GET";
    return p;
  }
  // A missing hash or an extra word is refused, so `verify p1 approve` does not fall back to
  // showing the command. APPROVE in capitals passes.
  if (words.size() != 3 || asciiLower(words[1]) != "approve" || trimSpace(words[2]).empty())
    return cliRefusal(verifyCLIUsage());
  p.method = "POST";
  p.body = encodeJSON(Json{{"hash", std::string(trimSpace(words[2]))}});
  return p;
}

int cmdVerifyCLI(std::string_view, const CommandArgs& words) {
  return runCLIPlan(verifyCLIPlan(words));
}

}  // namespace zv::entry
