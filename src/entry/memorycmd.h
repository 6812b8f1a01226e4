// The client command "memory". Its word "migrate" converts a project's
// memory from the older form, tied to lines, to the current one, tied to
// symbol names:
//   memory migrate <projectid> [--dry-run|-n]
// sends POST /api/project/<id>/memory-migrate?format=text with {"dry_run":
// true|false} through apiPrint, which prints the text report and gives the
// exit code. Without a project id it prints "usage: zorvane memory migrate
// <projectid> [--dry-run]" on the console stream (standard
// error) and exits 1. Every other word
// of "memory" still answers the not-available line.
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

// args: the words after "migrate".
int cmdMemoryMigrateCLI(const CommandArgs& args);
// args: the words after "memory".
int cmdMemoryCLI(std::string_view word, const CommandArgs& args);

}  // namespace zv::entry
