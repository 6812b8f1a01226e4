// The Pascal reader: one Pascal (Delphi, Free Pascal) file to a FileManifest
// with language "pascal": the type declarations, with the routines declared
// inside classes, interfaces, records and helpers as their methods; the
// top-level procedures and functions, declared or implemented (a routine
// declared in a unit's interface part and implemented later is reported
// once, at its declaration; names compare without regard to case); and the
// unit names of the uses clauses. A routine with a body is described by its
// heading only. It walks the syntax tree of the pascal grammar with an
// explicit stack and does not go into routine bodies. There is no line
// reader: a file without a tree gives a manifest with no imports and no
// symbols.
//
// Thread-safety: pure functions over the read-only grammar; safe from any
// thread.
#pragma once

#include <string_view>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what this reader gives for the same bytes changes, so that
// files indexed by an older reader are read again.
inline constexpr int kPascalReaderVersion = 1;

// Never fails.
FileManifest parsePascal(std::string_view path, std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parsePascal(std::string_view path, std::string_view content,
                         const ParseLimits& limits);
// parsePascal in the shape of the parse entry's dispatch table (for "pascal").
FileManifest readPascal(std::string_view path, std::string_view language, std::string_view content);

}  // namespace zv::parsers
