// Symbol-region edits: an agent replaces a whole function, method or type by
// naming it and sending its full new source. The region (file, first and
// last line) comes from the symbol index; the splice checks that the index
// still describes the file (the symbol's recorded content hash, else its name
// near the recorded start) and puts the new source over the old lines,
// keeping the file's line ending.
//
// The comment-line rules here also decide where a symbol's leading comment
// begins and which line is a symbol's declaration; the signature-impact
// warning uses them too.
//
// Paths: the index stores "/" paths; a `file` given with "\" is compared in
// its "/" form, so "src\a.py" finds the indexed "src/a.py".
//
// Thread-safety: pure functions over caller-owned values and the store's
// immutable record snapshot; the splice reads the file without a lock of its
// own (the write road calls it under the file's slot).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "parsers/manifest.h"

namespace zv::index {
struct Store;
}

namespace zv::writes {

using SymStorePtr = std::shared_ptr<index::Store>;

// Whether the trimmed line is a comment: "//", "/*", "*/", "* ", "<!--",
// "-->" or a lone "*"; "#" followed by anything but a preprocessor word
// (include, define, …, region, using, import, nullable, def); never "#!".
bool isCommentLine(std::string_view line);

// Whether the first non-blank line (after "\r\n" became "\n") is a comment;
// false for a text of blank lines only.
bool startsWithComment(std::string_view text);

// Moves a 1-based first line up over the comment lines directly above it; a
// blank line ends the block.
int commentBlockStart(const std::vector<std::string>& lines, int first);

// The first line among the 1-based lines from..to (from below 1 counts as 1,
// to cut to the line count) that is neither blank nor a comment; "" when none.
std::string firstDeclLine(const std::vector<std::string>& lines, int from, int to);

// "\r\n" turned into "\n", then split on "\n" (a final newline gives a last
// empty line).
std::vector<std::string> splitLinesLF(std::string_view text);

// The part of a symbol name after its last ".", ":" or "#" (the whole name
// when it has none).
std::string symbolShortName(std::string_view name);

// The indexed region of a symbol.
struct SymbolRegion {
  std::string file;  // as indexed ("/" separators)
  int first = 0;     // 1-based, inclusive
  int last = 0;
  Symbol sym;  // a copy of the indexed record
};

// Errors are the agent-facing texts (no index, file not in the index, symbol
// not found, no end line, a range that looks wrong).
Result<SymbolRegion> resolveSymbolRegion(const SymStorePtr& store, std::string_view name,
                                         std::string_view file);

struct SymbolSplice {
  std::string text;  // the new file text
  std::string file;  // the symbol's file
  int first = 0;     // the first replaced line (moved up over a replaced comment)
  int last = 0;
  std::string oldText;  // the file as read (the signature comparison reads it)
};

// Resolves, checks containment and staleness, and splices. Errors are the
// agent-facing texts the road puts "ERROR: " before.
Result<SymbolSplice> spliceSymbolBody(const SymStorePtr& store, const std::string& root,
                                      std::string_view name, std::string_view file,
                                      std::string_view newSource);

}  // namespace zv::writes
