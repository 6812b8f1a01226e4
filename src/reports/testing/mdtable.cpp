/*
 * Checks the tables of a markdown text by handing it to a node script through a temporary file and
 * reading the JSON it prints.
 */
#include "reports/testing/mdtable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/state_env.h"
#include "platform/process.h"

namespace zv::reports::testing {

nlohmann::json markedTables(std::string_view markdown) {
  zv::testing::TempDir dir;
  const std::string file = dir.sub("report.md");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it.
  std::ofstream(file) << markdown;
  platform::ProcessSpec s;
  s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/md/tables.mjs",
            std::string(ZV_SOURCE_DIR) + "/tests/npm", file};
  s.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(s);
  EXPECT_TRUE(r.isOk()) << r.message();
  if (!r.isOk()) return nlohmann::json::array();
  EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
  // Parsing without exceptions turns bad output into a discarded value, which the next line
  // answers with an empty array.
  nlohmann::json j = nlohmann::json::parse(r.value().out, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

nlohmann::json expectWellFormedTables(std::string_view markdown) {
  nlohmann::json tables = markedTables(markdown);
  EXPECT_FALSE(tables.empty()) << markdown;
  for (const auto& t : tables)
    for (const auto& r : t["rows"])
      EXPECT_EQ(r.size(), t["header"].size()) << r.dump() << "\n" << markdown;
  return tables;
}

}  // namespace zv::reports::testing
