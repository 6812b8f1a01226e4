#include "entry/memorycmd.h"

#include <cstdio>

#include "base/brand.h"
#include "base/log.h"
#include "entry/handlers_pending.h"

namespace zv::entry {

std::string memoryMigrateUsage() {
  return "usage: " + std::string(brand::kBinary) + " memory migrate <projectid> [--dry-run]";
}

std::optional<MigrateRequest> memoryMigrateRequest(const CommandArgs& args) {
  bool dryRun = false;
  std::string id;
  for (const std::string& a : args) {
    if (a == "--dry-run" || a == "-n") {
      dryRun = true;
    } else if (id.empty() && !a.empty() && a[0] != '-') {
      id = a;
    }
  }
  if (id.empty()) return std::nullopt;
  MigrateRequest req;
  req.path = "/api/project/" + escapePathSegment(id) + "/memory-migrate";
  req.query["format"] = {"text"};
  req.body = dryRun ? R"({"dry_run":true})" : R"({"dry_run":false})";
  return req;
}

int cmdMemoryMigrateCLI(const CommandArgs& args) {
  std::optional<MigrateRequest> req = memoryMigrateRequest(args);
  if (!req) {
    consolePrint(memoryMigrateUsage() + "\n");
    return 1;
  }
  return apiPrint("POST", req->path, req->query, req->body);
}

int cmdMemoryCLI(std::string_view word, const CommandArgs& args) {
  if (!args.empty() && args[0] == "migrate")
    return cmdMemoryMigrateCLI(CommandArgs(args.begin() + 1, args.end()));
  return commandNotAvailable(word);
}

}  // namespace zv::entry
