// The client commands "fact" (POST /api/project/{id}/fact with the fact's
// text, symbols, keywords, anchors and tags) and "facts" (GET
// /api/project/{id}/facts, the query made of the remaining words). Each
// builds one request from its words and sends it with apiPrint; too few words
// print the usage line on standard output, a bad anchor or a blank text one
// "[zorvane] …" line on the console stream, all with exit code 1.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

std::string factUsage();
std::string factsUsage();

// What the words of "fact" ask for: the usage text, a refusal (without the
// log prefix), or the request.
struct FactRequest {
  bool usage = false;
  std::string refusal;
  std::string path;
  std::string body;  // JSON
};
FactRequest factRequest(const CommandArgs& words);
// GET path and query of "facts"; nullopt for the usage text.
struct FactsRequest {
  std::string path;
  QueryValues query;
};
std::optional<FactsRequest> factsRequest(const CommandArgs& words);

int cmdFactCLI(std::string_view word, const CommandArgs& words);
int cmdFactsCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
