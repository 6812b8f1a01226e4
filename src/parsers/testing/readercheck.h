// Checks shared by the reader tests: that a fixture is valid for its grammar,
// that every symbol of a manifest lies inside its file, and bounded samples
// of installed corpora.
//
// Thread-safety: plain functions for test code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/manifest.h"

namespace zv::parsers::testing {

// "" when the grammar parses content into a tree without ERROR or MISSING
// nodes; otherwise the tree's S-expression (or the parse error).
std::string treeErrors(std::string_view grammar, std::string_view content);

// "" when every symbol and method has a name and 1 <= Line <= line count, and
// Line <= EndLine <= line count where EndLine is set (an EndLine of 0 is a
// fault unless endLineOptional); otherwise the first violation.
std::string checkLines(const FileManifest& m, std::string_view content, bool endLineOptional);

// Up to maxFiles regular files under root whose names end with one of the
// suffixes, spread evenly over the sorted list of all of them.
std::vector<std::string> sampleFiles(const std::string& root,
                                     const std::vector<std::string>& suffixes, size_t maxFiles);

}  // namespace zv::parsers::testing
