// The compact view of a file: a header line, then only the lines that carry
// structure (imports, classes, functions, constants, top-level statements,
// selectors, tags), each prefixed with its 1-based line number in the file
// ("12: " or "12-40: " for a range), so that an agent can read exact ranges
// afterwards. Built from the bytes alone, line by line, by one compactor per
// family of file types (Python, JavaScript/TypeScript, CSS/SCSS, HTML, and a
// generic one for everything else); the symbol index is not used.
//
// Cuts count bytes: "cut to k bytes" keeps the first k bytes and appends "...".
//
// Thread-safety: pure functions; the compiled patterns are shared read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::index {

// Reads the file and returns its view; when it cannot be read, the one line
// "// compact:error cannot read <display path>: <error>\n".
std::string fileToCompact(const std::string& absPath, std::string_view displayPath);
// The view of bytes the caller holds, headed by "<display path> (<n> lines;
// compact view, N: = original line)". The compactor is chosen by the display
// path's extension (case ignored).
std::string fileToCompactData(std::string_view data, std::string_view displayPath);

// The compactors: append the view's lines for one family of file types.
using Lines = std::vector<std::string_view>;
void compactPython(const Lines& lines, std::string& out);
void compactJS(const Lines& lines, std::string& out);
void compactCSS(const Lines& lines, std::string& out);
void compactHTML(const Lines& lines, std::string& out);
void compactGeneric(const Lines& lines, std::string& out);

// The kind of text inside a string literal: "HTML", "CSS", "JS", "SQL" or "text".
std::string guessStringType(const Lines& lines);
// The parameter names of a Python parameter list (no self, cls or starred).
std::string compactPyParams(std::string_view params);

}  // namespace zv::index
