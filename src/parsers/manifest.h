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
  std::string name;  // the declared name
  std::string kind;  // "function", "method", "class", "constant", ...
  int64_t line = 0;  // 1-based start line
  std::vector<std::string> params;
  std::string doc;
  std::vector<std::string> calls;  // each once, in the order first met
  std::vector<std::string> assigns;
  std::string valueHint;
  std::string hash;               // hashString of the declaration's own text
  std::vector<Symbol> methods;    // members of a class-like declaration
  std::string domain;             // set by enrichment only
  bool securityRelated = false;   // set by enrichment only
  std::string intent;             // set by enrichment only
  std::string file;               // empty from the readers
  std::vector<std::string> tags;  // comment-block tags without the "$"
  std::string region;
  std::string qualified;
  std::string parent;
  int64_t depth = 0;
  int64_t endLine = 0;  // 1-based last line, 0 when unknown

  bool operator==(const Symbol&) const = default;
};

// What the parse entry returns for one file.
struct FileManifest {
  std::string file;      // the path exactly as the caller passed it
  std::string language;  // a detectLanguage name, or "unknown"
  std::vector<std::string> imports;
  std::vector<Symbol> symbols;
  std::string sourceHash;  // hashString of the whole content; may be empty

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
