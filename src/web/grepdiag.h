// Diagnostics of grep requests built by hand: the parameter names the grep
// route knows, the sorting of the other names into flags (no value: most
// likely the tail of a pattern cut by an unencoded "&") and strays (a value:
// ignored), and the path filters that match no indexed file, with
// suggestions taken from the index.
//
// Thread-safety: pure functions over their arguments; the known-name table
// is built once and read-only. Safe from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.h"
#include "web/request.h"

namespace zv::web {

// "q", "glob", "path", "exclude", "kind", "offset", "limit", "re", "context",
// "agent", "worktree", "profile", "format", "_" (compared in lower case).
const std::set<std::string, std::less<>>& grepKnownParams();

// Unknown names (as received), each once, in ascending byte order: those
// whose values are all empty, and those with at least one non-empty value.
struct GrepStrays {
  std::vector<std::string> flags;
  std::vector<std::string> strays;
};
GrepStrays grepStrayParams(const std::vector<QueryPair>& pairs);

// The plain specs (without "*", "?", "[") that match no record's path, in
// their order, and for each up to 5 suggestions: folders of that name
// deeper in the tree (with a trailing "/") and files whose trailing path
// elements are the path spec, shortest first, then in byte order.
struct GrepPathCheck {
  std::vector<std::string> missing;
  std::map<std::string, std::vector<std::string>> suggestions;
};
GrepPathCheck grepPathMissing(const index::RecordList& records,
                              const std::vector<std::string>& specs);
// "path not found: '<spec>' (paths are relative to the project root)" with
// " — did you mean <a> or <b>?" when there are suggestions; joined by "; ".
std::string grepPathMissingMessage(const GrepPathCheck& check);

}  // namespace zv::web
