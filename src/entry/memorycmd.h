// The client command "memory". Its word "migrate" converts a project's
// memory from the older form, tied to lines, to the current one, tied to
// symbol names:
//   memory migrate <projectid> [--dry-run|-n]
// sends POST /api/project/<id>/memory-migrate?format=text with {"dry_run":
// true|false} through apiPrint, which prints the text report and gives the
// exit code. Without a project id it prints "usage: zorvane memory migrate
// <projectid> [--dry-run]" on the console stream (standard
// error) and exits 1.
//
// Every other form reads the project's recent work:
//   memory <projectid> [since] [query...] [--topic=<prefix>]...
// sends GET /api/project/<id>/memory with since (the first word), query (the
// other words joined with one blank) and every --topic value; no word prints
// the usage on standard output (exit 1).
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

std::string memoryMigrateUsage();

// The request of "memory migrate": none without a project id.
struct MigrateRequest {
  std::string path;
  QueryValues query;
  std::string body;
};
std::optional<MigrateRequest> memoryMigrateRequest(const CommandArgs& args);

// The request of the query form (args: the words after "memory").
CLIPlan memoryCLIPlan(const CommandArgs& args);
// args: the words after "migrate".
int cmdMemoryMigrateCLI(const CommandArgs& args);
// args: the words after "memory".
int cmdMemoryCLI(std::string_view word, const CommandArgs& args);

}  // namespace zv::entry
