// The SQL reader: one SQL file to a FileManifest with language "sql" whose
// symbols are the objects it creates: tables (their columns in Methods, kind
// "column", the column type as written in ValueHint), views, indexes,
// triggers and functions, with the tags and region of the "--" comment block
// above each statement. Statements inside error nodes are still found; other
// statements (DML, ALTER, CREATE PROCEDURE, which the grammar does not know)
// give nothing. There is no line reader: a file without a tree gives a
// manifest with its source hash and no symbols. No imports.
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
inline constexpr int kSqlReaderVersion = 1;

// Never fails.
FileManifest parseSQL(std::string_view path, std::string_view content);
FileManifest parseSQL(std::string_view path, std::string_view content, const ParseLimits& limits);

// In the shape of the parse entry's dispatch table ("sql").
FileManifest readSQL(std::string_view path, std::string_view language, std::string_view content);

}  // namespace zv::parsers
