// The Go source reader: one Go file to a FileManifest with language "go", its
// import paths and one symbol per top-level function, method, constant,
// variable and type. It reads the declarations of the Go source parser
// (parsers/goast.h); a line reader with regular expressions stands behind it
// for the case where no syntax tree is produced at all.
//
// Thread-safety: pure functions over read-only tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parsers/goast.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what this reader gives for the same bytes changes, so that
// files indexed by an older reader are read again.
inline constexpr int kGoReaderVersion = 1;

// Never fails. The dispatch of the parse entry calls it for "go".
FileManifest parseGoFile(std::string_view path, std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parseGoFile(std::string_view path, std::string_view content,
                         const ParseLimits& limits);

// The names called in a function declaration, each once, in the order first
// met, without the Go keywords and builtins of goCallKeywords.
std::vector<std::string> goASTExtractCalls(const goast::Decl& fn);

// The line reader.
FileManifest parseGoFallback(std::string_view path, std::string_view content);

}  // namespace zv::parsers
