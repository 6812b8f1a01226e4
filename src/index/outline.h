// File outlines: the symbols of one indexed file with their line ranges, so
// that an agent reads or edits exact ranges instead of the whole file.
//
//  - fileOutlineRows: the rows of a file record (its symbols and their
//    methods, nested), in line order.
//  - renderFileOutlineText: a line per row, for answers; renderFileOutlineIndex:
//    one line "path: Name@12-30, ..." within a byte budget, for briefs.
//  - outlineDecls: the file's declarations with their full spans (doc comment
//    to last line), read from the Go parser for Go files that parse and from
//    the record's symbols and the file's comment lines otherwise.
//  - queryPathOutlines: the outlines of the files a query names (a query made
//    only of file names), answered in place of the ranked symbol answer.
//  - briefQuerySplit: the split of free text into the project files it names
//    and the other words.
//
// Thread-safety: pure functions over copies of records; any number may run at
// once. briefQuerySplit keeps the path tables of the last few file lists it
// saw (a store's cached list never changes) under one mutex of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/record.h"
#include "index/store.h"

namespace zv::index {

// One symbol of an outline. JSON: "name", "kind", "start", "end" (left out
// when 0), "depth" (left out when 0).
struct OutlineRow {
  std::string Name;
  std::string Kind;
  int64_t Start = 0;
  int64_t End = 0;  // 0 when the parser gave none
  int64_t Depth = 0;

  bool operator==(const OutlineRow&) const = default;
};
void to_json(Json& j, const OutlineRow& r);

// One declaration with its span. JSON: "name", "kind", "start", "end",
// "doc_start" (left out when 0: no doc comment), "decl_line".
struct OutlineDecl {
  std::string Name;
  std::string Kind;
  int64_t Start = 0;     // first line of the span (doc comment included)
  int64_t End = 0;       // last line
  int64_t DocStart = 0;  // first line of the doc comment; 0 when none
  int64_t DeclLine = 0;  // line where the declaration itself starts

  bool operator==(const OutlineDecl&) const = default;
};
void to_json(Json& j, const OutlineDecl& d);

std::vector<OutlineRow> fileOutlineRows(const FileRecord& rec);
// "S-E" when Start < End, else "S".
std::string outlineRange(int64_t start, int64_t end);
inline std::string outlineRange(const OutlineRow& r) {
  return outlineRange(r.Start, r.End);
}
// The outline text; with limit > 0 at most that many rows, then a line that
// says how many more rows there are and how to page to them.
std::string renderFileOutlineText(std::string_view path, const std::vector<OutlineRow>& rows,
                                  int limit);
// One line without line feed; maxLen <= 0 means no limit.
std::string renderFileOutlineIndex(std::string_view path, const std::vector<OutlineRow>& rows,
                                   int maxLen);

// Reads the file at absPath and lists its declarations; the read error when it
// cannot be read.
Result<std::vector<OutlineDecl>> outlineDecls(const std::string& absPath, const FileRecord& rec);
// The declarations of Go source; the parser's error when the source does not
// parse cleanly.
Result<std::vector<OutlineDecl>> outlineDeclsGo(std::string_view src);
// The declarations from the record's top-level symbols and the file's lines.
std::vector<OutlineDecl> outlineDeclsGeneric(std::string_view src, const FileRecord& rec);

// The outlines of the files a query names.
struct PathOutlines {
  std::string text;                                     // empty when nothing was outlined
  std::vector<std::string> paths;                       // the files outlined, in order
  std::map<std::string, std::vector<OutlineRow>> rows;  // rows per path
};
// Rows per outlined file in the text.
inline constexpr int kQueryOutlineLimit = 120;
// Files outlined at most.
inline constexpr int kQueryOutlineFiles = 3;
PathOutlines queryPathOutlines(Store* store, std::string_view root, std::string_view query);

// The words of a text: split at blanks, tabs, line feeds, commas and
// semicolons, each trimmed, empty ones dropped.
std::vector<std::string> splitBriefFiles(std::string_view text);

// The files and folders (ending in "/") the text names, once each in text
// order as indexed paths, and the other words joined by single blanks.
// Without a store every word goes to the rest. The root is stripped from an
// absolute path only when the path begins with the root as it is spelled;
// the look-ups of the words ignore letter case, except that when indexed
// paths differ only in case the exact spelling wins (else the word resolves
// to nothing).
struct QuerySplit {
  std::vector<std::string> files;
  std::string rest;
};
QuerySplit briefQuerySplit(Store* store, std::string_view root, std::string_view query);

}  // namespace zv::index
