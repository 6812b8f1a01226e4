// The index commands of the program: "status" prints the index statistics of
// the root folder as JSON, "bootstrap" runs a full index of it. Both first
// load the project list and the machine-local configuration, choose the root
// folder (the first registered project, else the program's own folder) and
// open its store through the store registry; the store is closed when the
// command returns. All output goes to standard output.
//
// Thread-safety: command entry points, run on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zv::index {

int cmdStatus(std::string_view word, const std::vector<std::string>& args);
int cmdBootstrap(std::string_view word, const std::vector<std::string>& args);

// " files: %d | symbols: %d | languages: map[a:1 b:2]" without the prefix.
std::string bootstrapSummary(int64_t files, int64_t symbols,
                             const std::map<std::string, int64_t>& languages);

}  // namespace zv::index
