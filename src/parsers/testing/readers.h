// Shared pieces of the reader tests: limits under which no tree can be had
// (so a reader must take its line reading or give its bare manifest), the
// names and kinds of a symbol list, a one-line rendering of a symbol for
// table-driven checks, and the corpus
// check that every line a reader reports lies inside its file.
//
// Thread-safety: test code; the parses held by a NoTree may outlive it (they
// share its release flag and are let go when it ends).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers::testing {

// Limits under which the tree parse never finishes in time: the parse task
// is held before it starts until the NoTree ends.
struct NoTree {
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  ParseLimits limits;
  NoTree();
  ~NoTree();
};

// The Symbol (names) or Kind (kinds) of each symbol, in order.
std::vector<std::string> names(const std::vector<Symbol>& syms);
std::vector<std::string> kinds(const std::vector<Symbol>& syms);

// "kind name L-E hint" ("key name 1-1 \"a\""); E is 0 without an end line, and
// the hint is left out when empty.
std::string brief(const Symbol& s);
std::vector<std::string> briefs(const std::vector<Symbol>& syms);

// Symbols whose lines break 1 <= Line <= EndLine <= lineCount (EndLine 0 is
// allowed only when allowNoEnd), methods included; one text per violation.
std::vector<std::string> lineViolations(const FileManifest& m, int64_t lineCount, bool allowNoEnd);

// Up to `limit` paths taken every `stride`-th from the sorted files under the
// roots whose detected language is `language` and whose size is at most
// kMaxParseBytes.
std::vector<std::string> sampleFiles(const std::vector<std::string>& roots,
                                     const std::string& language, size_t stride, size_t limit);

}  // namespace zv::parsers::testing
