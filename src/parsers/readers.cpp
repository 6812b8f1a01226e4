// The per-language dispatch table of the parse entry. A language listed here
// goes to its reader; every other language name (text included) gets a
// hash-only manifest. Each reader sets File, Language and SourceHash itself.
#include "parsers/cfamily.h"
#include "parsers/component.h"
#include "parsers/config.h"
#include "parsers/csharp.h"
#include "parsers/css.h"
#include "parsers/golang.h"
#include "parsers/html.h"
#include "parsers/java.h"
#include "parsers/javascript.h"
#include "parsers/markdown.h"
#include "parsers/parse.h"
#include "parsers/pascal.h"
#include "parsers/php.h"
#include "parsers/python.h"
#include "parsers/razor.h"
#include "parsers/rust.h"
#include "parsers/sql.h"

namespace zv::parsers {
namespace {

FileManifest readGo(std::string_view path, std::string_view, std::string_view content) {
  return parseGoFile(path, content);
}

struct ReaderEntry {
  std::string_view language;
  ReaderFn read;
};

// One line per language with a reader; "text" stays hash-only by design.
constexpr ReaderEntry kReaders[] = {
    {"go", readGo},
    {"python", readPython},
    {"rust", readRust},
    {"c", readCFamily},
    {"cpp", readCFamily},
    {"javascript", readJavaScript},
    {"typescript", readJavaScript},
    {"csharp", readCSharp},
    {"razor", readRazor},
    {"java", readJava},
    {"php", readPHP},
    {"pascal", readPascal},
    {"sql", readSQL},
    {"html", readHTML},
    {"css", readCSS},
    {"vue", readVueSvelte},
    {"svelte", readVueSvelte},
    {"json", readJSON},
    {"yaml", readYAML},
    {"markdown", readMarkdown},
};

}  // namespace

ReaderFn tableReaderFor(std::string_view language) {
  for (const auto& e : kReaders) {
    if (e.language == language) return e.read;
  }
  return nullptr;
}

}  // namespace zv::parsers
