// The PHP reader: one PHP file to a FileManifest with language "php": named
// functions, classes, interfaces, traits and enums with their methods, and
// the namespace use clauses as imports. It walks the syntax tree of the php
// grammar (HTML around "<?php" sections) with an explicit stack: declarations
// inside namespace blocks and conditional blocks are found, nothing declared
// inside a function or a class is. There is no line reader: a file without a
// tree gives a manifest with no imports and no symbols.
//
// Thread-safety: pure functions over the read-only grammar; safe from any
// thread.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what this reader gives for the same bytes changes, so that
// files indexed by an older reader are read again.
inline constexpr int kPHPReaderVersion = 1;

// Never fails.
FileManifest parsePHP(std::string_view path, std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parsePHP(std::string_view path, std::string_view content, const ParseLimits& limits);
// parsePHP in the shape of the parse entry's dispatch table (for "php").
FileManifest readPHP(std::string_view path, std::string_view language, std::string_view content);

// The names called anywhere inside the node, each once, in the order first
// met: a function call's callee as written (a qualified name keeps its
// namespace, a variable its "$"), the name of a member, nullsafe member or
// scoped call. Object creation is not a call.
std::vector<std::string> phpExtractCalls(TSNode node, std::string_view content);

}  // namespace zv::parsers
