// Path text rules shared by every area. Input from agents and files may use "/"
// or "\" as separators; every path the program builds, stores or compares uses
// "/". Comparisons are case-sensitive: two folders that differ only in letter
// case are different folders. pathKey is the one normal form used for every
// project, agent and claims key and for every path comparison.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

// Turns every "\" into "/". Nothing else changes.
std::string toSlash(std::string_view p);

// Lexical clean with "/" separators (both "/" and "\" accepted on input):
// repeated separators collapse, "." elements go, "a/.." pairs cancel, ".." at
// the front of a relative path stays, ".." above "/" is dropped, no trailing
// "/" (except "/" itself), a leading "/" is kept. The empty path cleans to ".".
std::string cleanPath(std::string_view p);

// The POSIX normal form of a path used as a key or for comparison:
// cleanPath(toSlash(p)), letter case kept. The empty text stays empty.
std::string pathKey(std::string_view p);

// True when the path is absolute on this platform (begins with "/" or "\").
// "C:\x" is not absolute on POSIX.
bool isAbsPath(std::string_view p);

// Joins two path texts with "/" and cleans the result; an absolute `rel`
// replaces `base`.
std::string joinPath(std::string_view base, std::string_view rel);

// The last element of the cleaned path ("/" for the root, "." for empty).
std::string baseName(std::string_view p);

// All but the last element of the cleaned path ("." when there is none).
std::string dirName(std::string_view p);

// True when `p` (cleaned) equals `root` (cleaned) or lies below it, comparing
// whole elements case-sensitively ("/a/bc" is not under "/a/b").
bool pathIsUnder(std::string_view p, std::string_view root);

// The Windows reserved device names CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9,
// in any letter case, alone or followed by an extension ("nul.txt", "Com3.log").
// A pure text rule: refused in paths on every platform.
bool isReservedDeviceName(std::string_view element);

// The null device: "/dev/null".
const char* nullDevice();

}  // namespace zv::platform
