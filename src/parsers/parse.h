// The parse entry: one source file to a FileManifest. The language is chosen
// by the file's extension (detectLanguage) and the bytes go to that
// language's reader through one dispatch table; languages without a reader
// get a hash-only manifest. Parsing never reports an error to its caller: the
// manifest carries the outcome ("unknown" language, no symbols, no hash). A
// fault inside a reader (an exception) is caught here, written as one line to
// standard error, and answered with an "unknown" manifest.
//
// Thread-safety: every function may run on many threads at once; they share
// only the grammars (loaded once) and read-only tables. ScopedReaderOverride
// is for tests and must not be created while parses of that language run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/manifest.h"

namespace zv::parsers {

// Content above this many bytes goes to no reader (hash-only manifest).
inline constexpr size_t kMaxParseBytes = 2 * 1024 * 1024;

// The language named by the path's extension (case ignored): one of c, cpp,
// csharp, css, go, html, java, javascript, json, markdown, pascal, php,
// python, razor, rust, sql, svelte, typescript, text, vue, yaml; "" for any
// other extension or none.
std::string detectLanguage(std::string_view path);
// The same name as a view of the extension table, which lives as long as the
// program: no allocation, for walks that ask for every file.
std::string_view languageOf(std::string_view path);

// Reads the file and parses it. A path without a known extension gives
// {path, "unknown"} without opening the file; a file that cannot be read (or
// is not a regular file) gives {path, language} with no hash. Only regular
// files are read, never more than kMaxParseBytes + 1 bytes into memory; a
// larger file gets its hash by streaming and a hash-only manifest.
FileManifest parseFile(std::string_view path);

// Parses bytes the caller holds, for a language the caller chose. An empty
// language gives {path, "unknown"} with no hash; the result always has a hash
// otherwise.
FileManifest parseFileSource(std::string_view path, std::string_view language,
                             std::string_view content);

// The dispatch shared by both entries (no fault handling of its own).
FileManifest parseSourceLang(std::string_view path, std::string_view language,
                             std::string_view content);

// {path, language, hashString(content)} with no imports and no symbols.
FileManifest hashOnlyManifest(std::string_view path, std::string_view language,
                              std::string_view content);

// A reader: path, language name and content to a manifest. It may throw; the
// entries catch it.
using ReaderFn = FileManifest (*)(std::string_view path, std::string_view language,
                                  std::string_view content);

// The reader the dispatch table holds for a language; nullptr when the
// language has none (hash-only).
ReaderFn readerFor(std::string_view language);

// The version of the reader of a language: raised whenever the reader's output
// for the same bytes changes (a reader arriving for a language that had none
// counts as 0 -> 1), so that indexes read that language's files again. 0 for a
// language without a reader. Test overrides of readerFor do not change it.
int readerVersion(std::string_view language);

// Every language name detectLanguage can give, in ascending order.
const std::vector<std::string>& knownLanguages();

// Tests: replaces the reader of one language for the object's lifetime.
class ScopedReaderOverride {
 public:
  ScopedReaderOverride(std::string language, ReaderFn fn);
  ~ScopedReaderOverride();
  ScopedReaderOverride(const ScopedReaderOverride&) = delete;
  ScopedReaderOverride& operator=(const ScopedReaderOverride&) = delete;

 private:
  std::string language_;
};

}  // namespace zv::parsers
