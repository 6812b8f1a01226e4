// The JSON and YAML readers: a configuration file to a FileManifest whose
// symbols are the keys of its top-level mapping (kind "key"), each with a
// short hint of its value. JSON reads the first object at the top of the
// document; YAML the first block mapping found within four levels below the
// root (so only the first document counts). Nested keys are never listed.
// Neither has a line reader: a file without a tree gives a manifest with its
// source hash and no symbols. No imports, docs, calls, tags or regions.
//
// The yaml grammar's scanner cannot hold more than about 250 open block
// levels (its saved state overruns a fixed buffer and the parse crashes), so
// a YAML file whose lines may nest deeper than kYamlMaxNesting is not parsed
// and gets the manifest without symbols.
//
// Thread-safety: pure functions over the read-only grammars; safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what the reader gives for the same bytes changes, so that
// files indexed by an older reader are read again.
inline constexpr int kJsonReaderVersion = 1;
inline constexpr int kYamlReaderVersion = 1;

// Value hints longer than this many bytes keep their first bytes and get "…"
// (the cut counts bytes and may split a character).
inline constexpr size_t kConfigHintBytes = 40;

// The deepest block nesting the YAML tree parse is trusted with.
inline constexpr size_t kYamlMaxNesting = 200;

// An upper bound of the block levels open at any line: the longest leading
// run of blanks, tabs, "-", "?" and ":" of a line, plus one.
size_t yamlNestingBound(std::string_view content);

// The hint cut: the text itself, or its first kConfigHintBytes bytes and "…".
std::string configHint(std::string_view value);

// Never fail.
FileManifest parseJSON(std::string_view path, std::string_view content);
FileManifest parseJSON(std::string_view path, std::string_view content, const ParseLimits& limits);
FileManifest parseYAML(std::string_view path, std::string_view content);
FileManifest parseYAML(std::string_view path, std::string_view content, const ParseLimits& limits);

// In the shape of the parse entry's dispatch table ("json", "yaml").
FileManifest readJSON(std::string_view path, std::string_view language, std::string_view content);
FileManifest readYAML(std::string_view path, std::string_view language, std::string_view content);

}  // namespace zv::parsers
