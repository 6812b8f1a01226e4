// Grep: the lines of a project's files that contain a text or match a regular
// expression, always ignoring letter case. With an index that holds at least
// one record, exactly the indexed files are searched, in parallel, through
// the store's grep content cache; otherwise the project's include folders are
// walked on disk. The agent-worktree grep (index/worktree.h) and the REST
// route share the pattern reading, line matching, content limits, filter and
// walk rules below.
//
// Pattern reading: a regular expression when the mode is "regex"; literal
// text when it is "literal"; otherwise an expression exactly when the pattern
// holds one of the 13 characters of kGrepMetaChars (a dot alone does not
// count). Expressions are RE2, compiled as "(?i)" + pattern; literal text is
// compared in lower case.
//
// Text: content that is not valid UTF-8 reads with every invalid byte as
// U+FFFD, both when matching and in the lines answered. Lines are cut at
// "\n"; answered texts lose their trailing carriage returns.
//
// Files read: regular files only (a FIFO or device is never opened for
// reading, so a search never blocks), at most 2 MiB; a file with a zero byte
// among its first 1024 bytes is binary and not searched. Links to files are
// followed only when they land inside the walk's base (containedPath); links
// to folders are never followed. Files the index floor keeps out (git
// internals, credential files, the project policy) are not read by the walks.
//
// Time budget and cancellation: every search runs under a GrepControl (a
// default one of kGrepBudget when the caller gives none). It is polled
// before each file and every few hundred lines; once the budget is spent or
// the caller is gone the search ends with the hits found so far, which are
// always a prefix (path order, then line order) of the full answer.
//
// Cached content of indexed grep is served only while the file's current
// modification time and size (one stat per file and search) equal the ones
// it was stored with. A cache no grep has looked into for kGrepCacheIdle is
// let go by grepCacheCutIfIdle (the daemon asks every open store in turn);
// the next grep fills it again from the files. A cache whose budget is
// spent keeps what it holds and takes nothing more (the contents it turns
// away are read into the worker's own buffer each time); a search that
// found it full and was served nothing from it lets it go.
//
// Thread-safety: all functions may run from any thread at once. The grep
// content cache is guarded by its own lock, held only for a lookup or a store
// (never while a file is read, never together with the file cache's lock);
// its entries never change once stored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/record.h"
#include "index/store.h"

namespace re2 {
class RE2;
}

namespace zv {
class ReadableFiles;  // base/pathguard.h
class FolderCursor;   // base/pathguard.h
}  // namespace zv
namespace zv::platform {
class ReadDescriptor;  // platform/fdio.h
}

namespace zv::index {

// One matching line.
struct GrepResult {
  std::string File;         // "file": relative to the project root (or worktree), "/" separators
  std::string ProjectFile;  // "project_file", omitted when empty
  int64_t Line = 0;         // "line", 1-based
  std::string Text;         // "text": the line without trailing carriage returns
  std::string InSymbol;     // "in_symbol", omitted when empty
  std::string InKind;       // "in_kind", omitted when empty
  std::vector<std::string> Before;    // "before", omitted when empty
  std::vector<std::string> After;     // "after", omitted when empty
  std::vector<std::string> Captures;  // "captures", omitted when empty

  bool operator==(const GrepResult&) const = default;
};
Json grepResultToJson(const GrepResult& r);
Json grepResultsToJson(const std::vector<GrepResult>& rs);
// The text encodeJSON(grepResultsToJson(rs)) gives, written directly.
std::string grepResultsJSON(const std::vector<GrepResult>& rs);

// Limits.
inline constexpr int64_t kGrepMaxFileBytes = 2097152;   // 2 MiB: larger files are not searched
inline constexpr size_t kGrepBinaryProbe = 1024;        // a NUL here makes a file binary
inline constexpr int64_t kGrepCacheFileMax = 2097152;   // every searched file may be cached
inline constexpr int64_t kGrepCacheBudget = 100663296;  // 96 MiB, counted twice per content
// The time without a grep after which a store's content cache is let go.
inline constexpr std::chrono::seconds kGrepCacheIdle{60};
inline constexpr int kGrepMaxWorkers = 8;
inline constexpr int kGrepMaxContext = 5;
inline constexpr int64_t kGrepDefaultLimit = 200;
// The time one search may take before it answers with what it has.
inline constexpr std::chrono::milliseconds kGrepBudget{10000};
// How often the caller's "gone" probe is asked (it may cost a system call).
inline constexpr std::chrono::milliseconds kGrepProbeEvery{50};

// When a search gives up early. stop() is called by every worker before
// each file and every few hundred lines; it turns true (and stays true) once
// the budget is spent or the probe says the caller is gone. The probe is
// asked at most once per kGrepProbeEvery, by one thread at a time.
//
// Thread-safety: stop(), timedOut(), cancelled() and elapsed() may be called
// from any thread at once; the probe and the clock must allow that too.
class GrepControl {
 public:
  using Clock = std::chrono::steady_clock;
  // budget 0 or less: no time limit. gone may be empty. now replaces the
  // clock (tests); empty: the steady clock.
  explicit GrepControl(std::chrono::nanoseconds budget = kGrepBudget,
                       std::function<bool()> gone = {},
                       std::function<Clock::time_point()> now = {});
  bool stop();
  bool timedOut() const { return timedOut_.load(std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  bool stopped() const { return timedOut() || cancelled(); }
  std::chrono::nanoseconds budget() const { return budget_; }
  // Time since the control was made.
  std::chrono::nanoseconds elapsed() const;

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  std::chrono::nanoseconds budget_;
  std::function<bool()> gone_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<int64_t> nextProbe_{0};  // clock ticks since start_
  std::atomic<bool> probing_{false};
};

// The note of a search that stopped on its budget: "search stopped after N
// s: …" (N the budget in whole seconds, at least 1).
std::string grepStoppedNote(const GrepControl& c);

// The characters that make a pattern read as an expression.
inline constexpr std::string_view kGrepMetaChars = "*+?[](){}^$|\\";

// The error of a pattern that does not compile (code invalidArgument).
inline constexpr std::string_view kGrepInvalidPattern =
    "invalid regex pattern — e.g.: grep login  or  grep login|register";
bool isGrepInvalidPattern(const Status& s);

// True when the pattern holds one of kGrepMetaChars.
bool grepHasMeta(std::string_view pattern);
// How the pattern is read for a mode ("regex", "literal" or "").
bool grepReadsAsRegex(std::string_view pattern, std::string_view mode);

struct GrepPrefilter;  // index/grep_parts.h

// A pattern as read: the lower-case pattern and, for an expression, the
// compiled "(?i)" form. Copies share the compiled expression.
struct GrepMatcher {
  bool regex = false;
  std::string lower;                   // the pattern in lower case (invalid bytes as U+FFFD)
  std::shared_ptr<const re2::RE2> re;  // null for literal text
  int groups = 0;                      // capturing groups of the expression
  // The candidate finder: the expression compiled so that no match crosses
  // a line feed ("^" and "$" at line ends), or null when lines must be
  // matched one by one ("\A", "\z", inline flags with anchors). Every line
  // that matches holds a finder match, so the content is scanned once: find
  // a match, test its line, go on from the next line.
  std::shared_ptr<const re2::RE2> finder;
  // The finder reads "$" before a line feed: a content holding a carriage
  // return is matched line by line when lines are matched without them.
  bool finderLineEnds = false;
  // The words every match of the expression holds (RE2's own analysis),
  // searched in an ASCII content before the expression runs on it; null
  // when the expression requires no word.
  std::shared_ptr<const GrepPrefilter> prefilter;
};
// Reads the pattern for the mode; kGrepInvalidPattern when the expression
// does not compile.
Result<GrepMatcher> grepCompile(std::string_view pattern, std::string_view mode);

// Line matching: literal text (or no expression) matches when the line's
// lower case contains the pattern; an expression without groups when it
// matches anywhere; with groups the first match decides and its groups 1..n
// (empty for a group that took no part) go into *captures.
bool grepMatchLine(std::string_view line, const GrepMatcher& m, std::vector<std::string>* captures);

// ---- Filter -----------------------------------------------------------------

// Each value split at ","; each piece trimmed, "\" turned into "/", "/"
// trimmed from both ends, one leading "./" dropped; empty pieces and "." are
// left out. Order kept.
std::vector<std::string> grepSpecList(const std::vector<std::string>& values);

// The file filter of one request.
struct GrepFilter {
  std::string glob;                   // may be empty
  std::vector<std::string> paths;     // path specs; empty: all
  std::vector<std::string> excludes;  // specs left out
  std::string kind;                   // "code", "docs", anything else: all

  // The path (either separator) passes glob, paths, excludes and kind.
  bool accept(std::string_view path) const;
  // No part filters: every path passes.
  bool acceptsAll() const;
};

// The glob matches the path's base name or the whole path. "*" is any run of
// characters other than "\" (so it crosses "/"), "?" one such character,
// "[...]" a class with ranges and "^" for negation; no escape character; a
// malformed glob matches nothing. Case-sensitive.
bool grepGlobMatch(std::string_view glob, std::string_view path);
// Case-insensitive, "\" read as "/": a spec without "*", "?", "[" matches a
// path that begins with it; a glob spec without "/" is tested against every
// segment (matchesExclude); one with "/" segment by segment (excludePathMatch).
bool grepPathSpecMatch(std::string_view spec, std::string_view path);
// Documentation file: extension .md .mdx .rst .adoc .markdown; a folder
// segment docs, doc or documentation; or the name without extension readme,
// notice, authors, license, changelog or contributing.
bool isDocPath(std::string_view path);

// ---- Content ------------------------------------------------------------------

// A zero byte among the first 1024 bytes.
bool grepIsBinary(std::string_view content);
// Every invalid UTF-8 byte replaced by U+FFFD (the text itself when valid).
std::string grepSanitize(std::string_view content);
std::string grepSanitize(std::string&& content);  // no copy when already valid
// Lower case of valid UTF-8 (ASCII quickly, other characters by the C.UTF-8
// tables).
std::string grepLower(std::string_view valid);

// Reads a regular file (links followed: the caller checked where they lead)
// without blocking on open; "not a regular file" for anything else, "too
// large" when it holds more than maxBytes.
Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes);
// readRegularFile into the front of buf, which keeps its size when larger
// (so a buffer used again is not cleared each time); the number of bytes
// read.
Result<size_t> readRegularFileInto(const std::string& path, int64_t maxBytes, std::string& buf);
// The same read from a file already opened (its status read from the
// descriptor); `path` names it in errors only.
Result<size_t> readOpenedFileInto(const platform::ReadDescriptor& file, const std::string& path,
                                  int64_t maxBytes, std::string& buf);

// ---- Search -----------------------------------------------------------------

struct GrepOptions {
  std::string glob;
  std::vector<std::string> paths;     // path specs (already cleaned by grepSpecList)
  std::vector<std::string> excludes;  // exclude specs (same form)
  std::string kind;
  int64_t limit = 0;  // 0 or less: 200
  int context = 0;    // lines around each hit, kept within 0..5 (indexed search only)
  std::string mode;   // "regex", "literal" or ""
  int workers = 0;    // indexed search: 0 = logical processors; always 1..8
  // Budget and cancellation; null: a control of kGrepBudget for this call.
  std::shared_ptr<GrepControl> control;
};

// The project grep: indexed when the project's store holds records, else on
// disk over the settings' include folders. Fails only with kGrepInvalidPattern.
Result<std::vector<GrepResult>> grepFilesOpts(const std::string& root, std::string_view pattern,
                                              const GrepOptions& o);
// grepFilesOpts with the one path parameter cleaned by grepSpecList, no
// excludes and empty kind and mode.
Result<std::vector<GrepResult>> grepFilesIn(const std::string& root, std::string_view pattern,
                                            std::string_view glob, std::string_view path,
                                            int64_t limit, int context);

// The search over the store's cached records that the filter accepts, by
// one pool of workers that stops taking files once the files searched
// before the first unsearched one hold `limit` hits; results in path order,
// then line order, at most `limit` (the same for any number of workers).
// With a control that stops, the results of the files searched before the
// first file left unsearched.
std::vector<GrepResult> grepIndexed(Store& st, const std::string& root, const GrepMatcher& m,
                                    const GrepFilter& f, int64_t limit, int context, int workers,
                                    GrepControl* control = nullptr);
// What a search's reads did with the grep content cache: entries served,
// and whether a content was turned away for want of room.
struct GrepCacheUse {
  bool full = false;
  int64_t served = 0;
  // The smallest content size the full cache turned away (-1: none); the
  // search offers it no content of that size or larger.
  int64_t refused = -1;
};
// One indexed file, at most `limit` results; *complete (when given) is false
// when the control stopped the scan before the file's end.
std::vector<GrepResult> grepOneCached(
    Store& st, const std::string& root, const CachedRecord& rec, const GrepMatcher& m,
    int64_t limit, int context, GrepControl* control = nullptr, bool* complete = nullptr,
    ReadableFiles* files = nullptr, const std::shared_ptr<const Store::GrepEntry>* known = nullptr,
    std::string* scratch = nullptr, GrepCacheUse* cacheUse = nullptr,
    FolderCursor* cursor = nullptr);
// `scratch` (of the calling thread): a content the grep content cache has
// no room for is read into it and not kept; `cacheUse` counts the cache's
// part; `cursor` (of the calling thread, with `files`) holds the folder of
// the file asked before.
// One file's content through the grep content cache (sanitized text and its
// lower case, left empty for an ASCII text: its lower case is then the ASCII
// folding, applied while searching, and the entry weighs half); null when
// the file is not to be searched. `files` (of this root) resolves the
// file's path with its folder's real place already known; `known` is the
// cache's entry for the path when the caller looked it up already (it may be
// null: none). The answer is the same without them.
std::shared_ptr<const Store::GrepEntry> grepData(
    Store& st, const std::string& root, const CachedRecord& rec, ReadableFiles* files = nullptr,
    const std::shared_ptr<const Store::GrepEntry>* known = nullptr);
// Lets the store's grep content cache go when no grep has looked into it for
// `idle` or longer (on the cache's clock); true when there was one to let go.
// Searches running at that moment keep the entries they hold.
bool grepCacheCutIfIdle(Store& st, Clock::Duration idle = kGrepCacheIdle);
// grepCacheCutIfIdle on every open store of the registry; true when one was
// let go.
bool grepCacheCutIdleStores(Clock::Duration idle = kGrepCacheIdle);

// One folder tree searched on disk.
struct GrepWalkRoot {
  std::string dir;                    // the folder walked
  std::string rel;                    // its path relative to `base` ("" when it is the base)
  std::string base;                   // the folder relative paths are taken from
  std::vector<std::string> excludes;  // the settings' exclude patterns
  // Relative paths that must not be read (the index floor); may be empty.
  std::function<bool(const std::string& rel)> denied;
};
// The walk rules: depth first, names in byte order, links not followed into
// folders; entries below dir whose name begins with "." are passed over (a
// folder with its tree), as are excluded or denied folders; files pass
// shouldSkip, the exclude patterns, the size limit and the filter, then are
// read (not binary) and matched line by line (a final line feed gives a last,
// empty line; the line is matched as read, with a carriage return before the
// line feed). Stops as soon as `out` holds `limit` results, or when the
// control stops.
void grepWalk(const GrepWalkRoot& w, const GrepMatcher& m, const GrepFilter& f, int64_t limit,
              std::vector<GrepResult>& out, GrepControl* control = nullptr);

}  // namespace zv::index
