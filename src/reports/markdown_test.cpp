// The markdown report read back by a real markdown reader: the npm `marked`
// lexer (tests/npm) must see every table with its header's columns and keep
// a "|" inside a file name as part of its cell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/testing/state_env.h"
#include "platform/process.h"
#include "reports/reports.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using testing::at;
using testing::row;
using testing::saving;

nlohmann::json tablesOf(const std::string& md) {
  zv::testing::TempDir dir;
  const std::string file = dir.sub("report.md");
  std::ofstream(file) << md;
  platform::ProcessSpec s;
  s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/md/tables.mjs",
            std::string(ZV_SOURCE_DIR) + "/tests/npm", file};
  s.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  if (!r.isOk()) return nlohmann::json::array();
  EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
  return nlohmann::json::parse(r.value().out, nullptr, false);
}

TEST(ProcMarkdownTables, EveryRowHasItsHeadersColumns) {
  const std::string a = "cc-0000000a";
  std::vector<TraceRec> rows = {
      row(at(100), a, "Read", "read", "src/a|b.go", 1, 50, 800),
      row(at(200), a, "Read", "read", "src/a|b.go", 10, 30, 400),
  };
  TraceRec sh = row(at(300), a, "Bash", "shell");
  sh.Cmd = "grep -n 'x|y' src/*.go";
  rows.push_back(sh);
  ProcView v =
      buildProcedure(rows, {saving(at(400), "alice", "code_search", 120, "a | b")}, "", 0, nullptr);
  v.From = v.To = "2024-05-06";
  const std::string md = procMarkdown("Demo | shop", v);
  nlohmann::json tables = tablesOf(md);
  ASSERT_TRUE(tables.is_array());
  // Summary, agents, rounds, repeats, sequence.
  ASSERT_EQ(tables.size(), 5u) << md;
  for (const auto& t : tables) {
    for (const auto& r : t["rows"])
      EXPECT_EQ(r.size(), t["header"].size()) << md;
  }
  const auto& repeats = tables[3];
  EXPECT_EQ(repeats["header"][1], "File");
  EXPECT_EQ(repeats["rows"][0][1], "src/a|b.go");
  const auto& seq = tables[4];
  ASSERT_EQ(seq["rows"].size(), 4u);
  EXPECT_EQ(seq["rows"][2][4], "grep -n 'x|y' src/*.go");
  EXPECT_EQ(seq["rows"][1][7], "repeat: already read at " + formatLocal(at(100), "%H:%M") +
                                   " (lines 1-50), not edited since");
}

}  // namespace
}  // namespace zv::reports
