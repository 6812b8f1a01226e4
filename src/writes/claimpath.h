// Claimed paths and their overlap: the one normal form that claims store and
// the test whether two claimed paths can touch the same file.
//
// Normal form of a claimed path:
//   "/"              the whole project
//   "src/auth/"      a folder: project-relative, "/" separators, trailing "/"
//   "src/a.go"       a file: project-relative, no trailing "/"
//   "src/*.go"       a pattern (holds '*', '?' or '['): project-relative, no
//                    empty, "." or ".." segments; "**" as a whole segment
//                    stands for any number of folders (zero or more)
// The caller's letter case is kept, and every comparison works on lock keys
// (normalizeLockKey: trimmed, "\" turned into "/", cleaned, case kept), so
// "src/" and "SRC/" are two different folders, as everywhere on this platform.
//
// Absolute forms: a path with a leading "/" inside the root becomes
// project-relative, one elsewhere lies outside ("\\host\x" reads "//host/x").
// "C:\x" is not absolute on this platform: it is the relative path "C:/x". A
// pattern that begins with the root's path and "/" is taken relative to the
// root; any other leading "/" of a pattern is only an empty first segment, so
// "/etc/*.conf" claims the project pattern "etc/*.conf".
//
// A pattern segment matches one path segment with the shell rules ('*' any
// run, '?' one character, "[a-z]"/"[^x]" a class; no escape character); a
// malformed pattern matches nothing.
//
// Thread-safety: pure functions of their texts, apart from claimNormPath's
// one look at the disk (is an existing path a folder?); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::writes {

// Whether a text holds '*', '?' or '['.
bool claimIsGlob(std::string_view s);

// The normal form of a path given by a caller under the project root; nullopt
// when it lies outside the project.
std::optional<std::string> claimNormPath(std::string_view root, std::string_view path);
// The normal form of a pattern (called by claimNormPath for patterns); nullopt
// for a pattern outside the root or with a ".." segment.
std::optional<std::string> claimNormGlob(std::string_view root, std::string_view pattern);

// Whether two paths in normal form can touch the same file.
bool claimPathsOverlap(std::string_view a, std::string_view b);

// theirs: the entries of second that overlap some entry of first; mine: the
// entries of first that overlap some entry of second. Each text once, in the
// order first found walking first (outer) and second (inner).
struct ClaimOverlap {
  std::vector<std::string> theirs;
  std::vector<std::string> mine;
};
ClaimOverlap claimOverlaps(const std::vector<std::string>& first,
                           const std::vector<std::string>& second);

// The paths for display: the first six, "/" shown as "(the whole project)",
// then "+N" for the rest.
std::vector<std::string> claimShow(const std::vector<std::string>& paths);
// claimShow joined by ", ".
std::string claimShowJoined(const std::vector<std::string>& paths);

// ---- Pattern helpers ------------------------------------------------------

// The segments of a pattern's lock key; one plain-folderless segment other
// than "**" is preceded by "**" (*.go matches at any depth).
std::vector<std::string> claimGlobSegs(std::string_view g);
// The segments of a path's lock key (none for an empty key).
std::vector<std::string> claimPathSegs(std::string_view p);
// Shell match of one segment pattern against one name.
bool claimSegMatch(std::string_view pattern, std::string_view name);
// Do the pattern segments match exactly the path segments?
bool claimGlobFull(const std::vector<std::string>& g, size_t gi, const std::vector<std::string>& p,
                   size_t pi, size_t pend);
// Can the pattern match something at or under the folder segments?
bool claimGlobUnder(const std::vector<std::string>& g, size_t gi, const std::vector<std::string>& d,
                    size_t di);
// A pattern against a path in normal form (a folder when it ends with "/").
bool claimGlobHitsPath(std::string_view g, std::string_view p);
// Can two segments (either may be a pattern) name the same name?
bool claimSegsOverlap(std::string_view x, std::string_view y);
// Can two patterns name the same file?
bool claimGlobsOverlap(std::string_view a, std::string_view b);

}  // namespace zv::writes
