// Re-export facades: JavaScript, TypeScript and Python barrel files (an
// index.ts of export-from lines, an __init__.py of relative imports) whose
// only job is to pass on names defined elsewhere. facadeOf reads one file's
// re-exports into a FacadeInfo and decides whether the file is a facade;
// facadeHome follows a name through up to four such files to the file that
// defines it, with the name it has there.
//
// Files are read from disk (not only from the index), inside the project
// root once links are resolved, and only when they are regular files: a
// FIFO or device counts as missing, and every read opens without blocking
// and checks the file again once open. A file above 256 KiB is not scanned,
// a file above 2 MiB not parsed; a file that grew past its limit after its
// status was taken counts as too large.
//
// Caches, process-wide: the scans (facade cache) and the parsed records of
// files without an index record (parsed-record cache), keyed by root, a zero
// byte and the relative path, valid while the file's modification time and
// size are unchanged, emptied whole before a store above 4,000 entries; file
// statuses and contained-path joins (status cache), answered for 2 s on a
// monotonic clock, failures included, emptied above 20,000 entries. The
// status cache reads the timer clock of the installed services.
//
// Thread-safety: every function may be called from any thread at once. Each
// cache has its own mutex, held only for the map access, never while a file
// is read or parsed; two callers that miss on the same file both scan it and
// the later store wins. Entries are immutable and shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/record.h"
#include "index/store.h"

namespace zv::index {

// The re-export description of one file. Never changed once cached.
struct FacadeInfo {
  std::string Path;                                        // project-relative, "/" separators
  std::map<std::string, std::string, std::less<>> Names;   // exported name -> target file
  std::map<std::string, std::string, std::less<>> Source;  // exported name -> name in the
                                                           // target when it differs; "*"
                                                           // for a namespace re-export
  std::vector<std::string> Stars;                          // whole-module targets, in order met
  std::vector<std::string> Targets;                        // every distinct target, in order met
  int64_t Own = 0;        // own symbols that are not re-exported names
  int64_t Reexports = 0;  // 1 per distinct exported name, 3 per whole-module re-export
  bool IsFacade = false;
};
using FacadeInfoPtr = std::shared_ptr<const FacadeInfo>;

// Limits.
inline constexpr int64_t kFacadeMaxScanBytes = 262144;    // files scanned for re-exports
inline constexpr int64_t kFacadeMaxParseBytes = 2097152;  // files parsed for their symbols
inline constexpr int kFacadeMaxHops = 4;
inline constexpr int kFacadeMaxNewlines = 400;  // a facade has at most this many
inline constexpr size_t kFacadeCacheMax = 4000;
inline constexpr size_t kStatCacheMax = 20000;
inline constexpr std::chrono::seconds kStatCacheTTL{2};

// The suffixes tried, in order, for a relative JavaScript module specifier.
extern const std::vector<std::string_view> jsModuleSuffixes;

// "js" for .js .ts .mjs .cjs .mts .cts .tsx .jsx, "py" for .py (extension
// after the last "/", case ignored), "" otherwise.
std::string facadeLang(std::string_view path);

// The re-exports and the facade verdict of a file, or null when it is no
// readable JavaScript, TypeScript or Python file inside the root (missing,
// not a regular file, above 256 KiB, outside the root). A facade has
// Reexports >= 2, Reexports >= 2 x Own, and at most 400 newlines.
FacadeInfoPtr facadeOf(const std::string& root, Store* store, std::string_view path);

struct FacadeHomeResult {
  std::string home;  // "" when nothing was followed
  std::string name;  // the name in the home
};
// Follows a name from a file through up to four re-exporting files (facade or
// not) to the file that defines it.
FacadeHomeResult facadeHome(const std::string& root, Store* store, std::string_view path,
                            std::string_view name);

// The re-exports of one content (Own 0, IsFacade false); nothing for a
// language other than "js" and "py".
FacadeInfo scanFacade(const std::string& root, std::string_view path, std::string_view language,
                      std::string_view content);

// A specifier list ("a, b as c, type D") to (name, alias) pairs; parts that
// are not two identifiers are dropped.
std::vector<std::pair<std::string, std::string>> splitSpecifiers(std::string_view list);

// The project-relative path of the existing regular file a module specifier
// names from the importing file's folder, or "" (a package name, a path
// leaving the root, nothing found).
std::string resolveModuleSpec(const std::string& root, std::string_view folder,
                              std::string_view spec, std::string_view language);

// The number of the file's own symbols (top level) that are not re-exported
// names: from the index record when it describes this content, else a parse.
int64_t facadeOwnSymbols(Store* store, std::string_view path, std::string_view language,
                         std::string_view content, const FacadeInfo& info);

// True when the file has a symbol named the name's last dotted part, or one
// whose Qualified (else Symbol) is the whole name.
bool fileDefines(const std::string& root, Store* store, std::string_view path,
                 std::string_view name);

// A fresh parse of a project file as a record (Path, Language, Hash, Symbols
// with File set), or null when it is missing, not a regular file, outside the
// root, above 2 MiB or of no known language.
std::shared_ptr<const FileRecord> parsedRecord(const std::string& root, std::string_view path);

// A file status, links followed.
struct RecentStat {
  int err = 0;  // errno of the failed call; 0 when the status was read
  bool regular = false;
  bool dir = false;
  int64_t size = 0;
  int64_t modNs = 0;  // Unix nanoseconds
};
// The cached forms of a status call and of containedPath.
RecentStat statRecent(const std::string& abs);
std::optional<std::string> safeJoinRecent(const std::string& root, std::string_view rel);

// Tests and benchmarks.
void clearFacadeCaches();
// The files facadeOf and parsedRecord read are counted in the run's index
// settings (IndexSettings::facadeReads, index/settings.h).

}  // namespace zv::index
