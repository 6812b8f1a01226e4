// What the code search routes share across their files: the project's code
// maps through the installed services, the root of a project and the help
// pointer appended to a failure.
//
// Thread-safety: as web/codesearch.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/codesearch.h"

namespace zv::web {

// The project's code maps; nullopt when the project has no code-map store.
std::optional<std::vector<CodeMapEntry>> cmapList(const std::string& project);
// The code maps a query matches, best first.
std::vector<CodeMapEntry> matchCodeMaps(const std::vector<CodeMapEntry>& maps,
                                        const std::string& query, const std::string& root);
// The registered root of a project id; "" when unknown.
std::string projectPath(const std::string& project);
// " — For help, visit http://localhost:<port>/help".
std::string helpPointer();

}  // namespace zv::web
