// The result of parsing one source file: a FileManifest holds the file's
// language, its imports, its declarations as Symbol records and the content
// hash. Symbol JSON leaves out every key but "symbol", "kind" and "line" when
// its value is empty, false or zero; FileManifest keys are always written.
// Reading JSON never throws: values of the wrong type are taken as empty.
//
// Thread-safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace zv {

// One declaration found in a source file.
struct Symbol {
  std::string Symbol;  // the declared name
  std::string Kind;    // "function", "method", "class", "constant", ...
  int64_t Line = 0;    // 1-based start line
  std::vector<std::string> Params;
  std::string Doc;
  std::vector<std::string> Calls;  // each once, in the order first met
  std::vector<std::string> Assigns;
  std::string ValueHint;
  std::string Hash;                 // hashString of the declaration's own text
  std::vector<zv::Symbol> Methods;  // members of a class-like declaration
  std::string Domain;               // set by enrichment only
  bool SecurityRelated = false;     // set by enrichment only
  std::string Intent;               // set by enrichment only
  std::string File;                 // empty from the readers
  std::vector<std::string> Tags;    // comment-block tags without the "$"
  std::string Region;
  std::string Qualified;
  std::string Parent;
  int64_t Depth = 0;
  int64_t EndLine = 0;  // 1-based last line, 0 when unknown

  bool operator==(const zv::Symbol&) const = default;
};

// What the parse entry returns for one file.
struct FileManifest {
  std::string File;      // the path exactly as the caller passed it
  std::string Language;  // a detectLanguage name, or "unknown"
  std::vector<std::string> Imports;
  std::vector<zv::Symbol> Symbols;
  std::string SourceHash;  // hashString of the whole content; may be empty

  bool operator==(const FileManifest&) const = default;
};

// nlohmann conversions (found by ADL): Json j = sym; sym = j.get<Symbol>().
void to_json(Json& j, const Symbol& s);
void from_json(const Json& j, Symbol& s);
void to_json(Json& j, const FileManifest& m);
void from_json(const Json& j, FileManifest& m);

Json symbolToJson(const Symbol& s);
Symbol symbolFromJson(const Json& j);
Json manifestToJson(const FileManifest& m);
FileManifest manifestFromJson(const Json& j);

}  // namespace zv
