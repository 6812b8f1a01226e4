#include "reports/testing/mdtable.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace zv::reports::testing {

std::vector<std::string> mdCells(std::string_view line) {
  std::vector<std::string> cells;
  std::string_view s = trimSpace(line);
  if (s.empty() || s.front() != '|') return cells;
  std::string cur;
  bool open = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cur += '|';
      ++i;
      continue;
    }
    if (c == '|') {
      if (open) cells.emplace_back(trimSpace(cur));
      cur.clear();
      open = true;
      continue;
    }
    cur += c;
  }
  return cells;
}

void expectWellFormedTables(std::string_view markdown) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= markdown.size()) {
    size_t nl = markdown.find('\n', start);
    if (nl == std::string_view::npos) nl = markdown.size();
    lines.push_back(markdown.substr(start, nl - start));
    start = nl + 1;
  }
  size_t header = 0;
  bool inTable = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> cells = mdCells(lines[i]);
    if (cells.empty()) {
      inTable = false;
      continue;
    }
    if (!inTable) {
      inTable = true;
      header = cells.size();
      ASSERT_LT(i + 1, lines.size()) << "a table without its rule: " << lines[i];
      std::vector<std::string> rule = mdCells(lines[i + 1]);
      EXPECT_EQ(rule.size(), header) << "rule under: " << lines[i];
      for (const std::string& r : rule)
        EXPECT_EQ(r, "---") << lines[i + 1];
      ++i;
      continue;
    }
    EXPECT_EQ(cells.size(), header) << "row: " << lines[i];
  }
}

}  // namespace zv::reports::testing
