// The rows of symbols in the ranked answers of the code search REST (the
// query and domain routes), written as JSON text: an array of
// {"file","name","kind","domain","line","intent"}, every key always written,
// in that order, then "qualified" when the symbol has a qualified name (a
// member's is "Owner.member"). The text is what the JSON encoder writes for
// the same rows built as values; a large answer's thousands of rows are
// written straight into the body instead (in parts at once, on the index's
// helpers, when there are many), from the symbols' copies or from their
// search entries.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index/record.h"
#include "parsers/manifest.h"

namespace zv::web {

// Appends the array of the first `max` of `shown` (all of them when `max`
// is 0); returns how many rows it wrote.
size_t appendSymbolAnswerRows(std::string& out, const std::vector<Symbol>& shown, size_t max = 0);
// The same rows read straight from the search entries of the shown symbols
// (each row is that of entrySymbol(entry), without the copy).
size_t appendSymbolAnswerRows(std::string& out, const std::vector<const index::SymEntry*>& shown,
                              size_t max = 0);

// Appends `text` as appendJSONString does; a long text is escaped in parts
// at once (cut after line feeds, which no escape spans).
void appendAnswerText(std::string& out, std::string_view text);

}  // namespace zv::web
