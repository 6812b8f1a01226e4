// The tables of a report text as the npm `marked` lexer reads them
// (tests/md/tables.mjs over the pinned tests/npm): every row must have its
// header's number of cells, an escaped "\|" staying inside its cell.
//
// Thread-safety: test-only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace zv::reports::testing {

// [{"header": [cells], "rows": [[cells]]}] as marked reads the text.
nlohmann::json markedTables(std::string_view markdown);
// Adds a test failure for a text without tables or for every row whose cell
// count differs from its header's; returns the tables.
nlohmann::json expectWellFormedTables(std::string_view markdown);

}  // namespace zv::reports::testing
