#include "entry/memorycmd.h"

#include <cstdio>

#include "base/brand.h"
#include "base/log.h"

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
  req.path = cliProjectPath(id, "memory-migrate");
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

CLIPlan memoryCLIPlan(const CommandArgs& args) {
  if (args.empty())
    return cliRefusal(
        "usage: zorvane memory <projectid> [since] [query] [--topic=<dotted prefix>]   (since: "
        "1h|2h|today)\n");
  QueryFlagWords w = cliTakeQueryFlags(CommandArgs(args.begin() + 1, args.end()), {"topic"});
  CLIPlan p;
  p.method = "GET";
  p.path = cliProjectPath(args[0], "memory");
  if (!w.positional.empty()) p.query["since"] = {w.positional[0]};
  if (w.positional.size() > 1) p.query["query"] = {cliJoinWords(w.positional, 1)};
  if (auto t = w.flags.find("topic"); t != w.flags.end()) p.query["topic"] = t->second;
  return p;
}

int cmdMemoryCLI(std::string_view, const CommandArgs& args) {
  if (!args.empty() && args[0] == "migrate")
    return cmdMemoryMigrateCLI(CommandArgs(args.begin() + 1, args.end()));
  return runCLIPlan(memoryCLIPlan(args));
}

}  // namespace zv::entry
