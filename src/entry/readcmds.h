// The client commands "read" (a window of numbered lines of a project file,
// through GET /api/project/{id}/read in text format) and "procedure" (the
// procedure view of a project, GET /api/project/{id}/procedure, Markdown
// unless --format=json). Each builds one request from its words and sends it
// with apiPrint; too few words print the usage line on standard output and
// give exit code 1.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

// One client request: the path (project ID escaped as one segment) and the
// query.
struct ClientRequest {
  std::string path;
  QueryValues query;
};

// The request of the words after the command word; nullopt when the words do
// not suffice (the usage line applies).
std::optional<ClientRequest> readRequest(const CommandArgs& words);
std::optional<ClientRequest> procedureRequest(const CommandArgs& words);

std::string readUsage();
std::string procedureUsage();

int cmdReadCLI(std::string_view word, const CommandArgs& words);
int cmdProcedureCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
