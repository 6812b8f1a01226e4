// Where a call is made, and how near a definition of its name lies: the rule
// by which a call name is resolved to code when several definitions bear it.
// A call links only to symbols read from a programming language (never to a
// heading, a key or a rule of a markup or data file), and among those it
// prefers, in this order, the caller's own file, the files its imports name
// (as far as the reader records imports), its folder, the same language
// family, then any other code.
//
// Imports are read loosely from the texts the readers keep: a quoted target
// ("encoding/csv", './util', <stdio.h>), or the dotted or "::" path of a
// statement ("from werkzeug.routing import Map", "import java.util.List;",
// "use crate::fmt::Display;", "using System.Text;"), each as a path that a
// definition's file or folder may end with ("werkzeug/routing",
// "java/util/List"), with the path minus its last element as well (the last
// element may name an item rather than a module). Targets starting with "."
// are taken from the caller's folder.
//
// Thread-safety: plain values and pure functions; a CallSite views the texts
// it was made from, which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/record.h"

namespace zv::index {

// How near a definition lies to a call; lower is nearer.
enum class CallPlace : uint8_t {
  SameFile = 0,
  Imported = 1,
  SameFolder = 2,
  SameLanguage = 3,
  OtherCode = 4,
  Markup = 5,  // never a target of a call
};

struct CallSite {
  std::string_view file;      // project-relative path of the caller's record
  std::string_view language;  // the record's language
  std::string folder;         // lower case, "" at the project root
  // Lower-case paths the imports name: `tails` match the end of a
  // definition's path (without its extension) or of its folder, `exact`
  // (from relative imports) the whole of either.
  std::vector<std::string> tails;
  std::vector<std::string> exact;

  // The place of a definition held by the record of `defFile` (read in
  // `defLanguage`).
  CallPlace placeOf(std::string_view defFile, std::string_view defLanguage) const;
};

// The call site of a record's file: its path, language and imports.
CallSite callSiteOf(std::string_view file, std::string_view language,
                    const std::vector<std::string_view>& imports);
CallSite callSiteOf(const CachedRecord& rec);
CallSite callSiteOf(const FileRecord& rec);

// The paths one import text names, lower case, "/" between elements: the
// tails and, for a relative target, the paths from the caller's folder
// (`folder`, lower case).
struct ImportPaths {
  std::vector<std::string> tails;
  std::vector<std::string> exact;
};
ImportPaths importPaths(std::string_view importText, std::string_view folder);

// One family for languages that call each other's code directly: C and C++;
// JavaScript, TypeScript and the script blocks of Vue and Svelte; C# and
// Razor. Any other language is its own family.
std::string_view languageFamily(std::string_view language);

}  // namespace zv::index
