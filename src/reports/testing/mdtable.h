// A small reader of the markdown tables the report texts write: every table
// row must have its header's number of cells, an escaped "\|" staying inside
// its cell, and the line under the header must be the "|---|" rule.
//
// Thread-safety: test-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::reports::testing {

// The cells of one table line ("| a | b\|c |" gives "a", "b|c").
std::vector<std::string> mdCells(std::string_view line);
// Adds a test failure for every row whose cell count differs from its header's.
void expectWellFormedTables(std::string_view markdown);

}  // namespace zv::reports::testing
