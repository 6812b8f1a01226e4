// The Markdown reader: ATX headings with level and lines (inside quotes and
// list items too, setext ones not), the line reader (the switch to it when no
// tree can be had is in parse_test.cpp's table), a deep document near the
// size limit, the oracle
// (python3-markdown-it's tokens) and a bounded corpus run over the npm trees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hash.h"
#include "parsers/markdown.h"
#include "parsers/parse.h"
#include "parsers/testing/oracle.h"
#include "parsers/testing/readers.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

using testing::briefs;

TEST(MarkdownReader, AtxHeadingsInTreeOrder) {
  const std::string src =
      "# Title\n"             // 1
      "\n"                    // 2
      "### Setup\n"           // 3
      "text\n"                // 4
      "> ## Quoted\n"         // 5
      "\n"                    // 6
      "- #### In a list\n"    // 7
      "\n"                    // 8
      "Setext\n"              // 9
      "======\n"              // 10
      "\n"                    // 11
      "```\n"                 // 12
      "# not a heading\n"     // 13
      "```\n"                 // 14
      "#\n"                   // 15
      "## Closed ##\n"        // 16
      "#hashtag\n"            // 17
      "###### Six\n"          // 18
      "####### Seven\n"       // 19
      "  ## Indented   \r\n"  // 20
      "## Last";              // 21, no line feed
  FileManifest m = parseMarkdown("doc.md", src);
  EXPECT_EQ(briefs(m.symbols),
            (std::vector<std::string>{"heading Title 1-1 #", "heading Setup 3-3 ###",
                                      "heading Quoted 5-5 ##", "heading In a list 7-7 ####",
                                      "heading Closed ## 16-16 ##", "heading Six 18-18 ######",
                                      "heading Indented 20-20 ##", "heading Last 21-21 ##"}));
  EXPECT_EQ(m.language, "markdown");
  EXPECT_EQ(m.sourceHash, hashString(src));
  EXPECT_TRUE(m.imports.empty());
  // The heading's own line, without its line feed.
  EXPECT_EQ(m.symbols[1].hash, hashString("### Setup"));
  EXPECT_EQ(m.symbols.back().hash, hashString("## Last"));
}

TEST(MarkdownReader, LineReaderTakesEveryHashLine) {
  const std::string src =
      "# Title\n"
      "#hashtag\n"
      "####### Seven\n"
      "```\n"
      "# comment\n"
      "```\n"
      "#\n"
      "  ##   Spaced  \n"
      "Setext\n"
      "===\n";
  const std::vector<std::string> want = {"heading Title 1-0 #", "heading hashtag 2-0 #",
                                         "heading Seven 3-0 #######", "heading comment 5-0 #",
                                         "heading Spaced 8-0 ##"};
  EXPECT_EQ(briefs(parseMarkdownFallback("d.md", src).symbols), want);
  FileManifest f = parseMarkdownFallback("d.md", src);
  EXPECT_EQ(f.symbols[4].hash, hashString("##   Spaced"));
}

TEST(MarkdownReader, DeepBlockQuotesNearTheSizeLimit) {
  // Quotes nested 150 deep are read from the tree; the heading inside counts.
  std::string shallow = std::string(150, '>') + " # Inside\n# After\n";
  EXPECT_EQ(briefs(parseMarkdown("q.md", shallow).symbols),
            (std::vector<std::string>{"heading Inside 1-1 #", "heading After 2-2 #"}));

  // Near 2 MiB with quotes nested thousands deep, between top-level
  // headings: deeper than the grammar's scanner can hold, so the line
  // reader answers (it sees no heading inside a quote).
  std::string src;
  int n = 0;
  while (src.size() < kMaxParseBytes - 8192) {
    n++;
    src += "# H" + std::to_string(n) + "\n";
    for (int depth = 1; depth <= 3000; depth += 300)
      src += std::string(static_cast<size_t>(depth), '>') + " ## In\n";
  }
  FileManifest m = parseFileSource("deep.md", "markdown", src);
  ASSERT_EQ(m.language, "markdown");
  ASSERT_EQ(m.symbols.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(m.symbols[i].name, "H" + std::to_string(i + 1));
    ASSERT_EQ(m.symbols[i].line, 1 + 11 * i);
  }
  EXPECT_GT(markdownNestingBound(src), kMarkdownMaxNesting);
  EXPECT_LE(markdownNestingBound(shallow), kMarkdownMaxNesting);
  EXPECT_LT(markdownNestingBound("# a\n\n- b\n  - c\n"), 10u);
}

// The Debian packages of the oracles belong to the system's python3, which a
// python3 earlier on PATH (pyenv, a virtual environment) may not see.
std::string debianPython() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::vector<std::string> npmRoots() {
  return {std::string(ZV_SOURCE_DIR) + "/third_party/npm/node_modules",
          std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules"};
}

// ATX headings (level, line, title) against python3-markdown-it's token
// stream (CommonMark), headings in quotes and lists included.
TEST(MarkdownOracle, AtxHeadingsAgreeWithMarkdownIt) {
  if (std::system((debianPython() + " -c 'import markdown_it' 2>/dev/null").c_str()) != 0)
    ZV_SKIP_MISSING("python3-markdown-it") << "python3-markdown-it is not installed";
  const auto files = testing::sampleFiles(npmRoots(), "markdown", 3, 300);
  ASSERT_GT(files.size(), 20u);
  auto run = testing::prepareOracleRun("md-oracle", "files.txt", "headings.jsonl", files);
  const std::string script = std::string(ZV_SOURCE_DIR) + "/tools/mdheadings/mdheadings.py";
  const std::string cmd =
      debianPython() + " '" + script + "' < '" + run.list + "' > '" + run.out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(run.out);
  std::string line;
  size_t files_ = 0, filesAgree = 0, headings = 0, headingsAgree = 0;
  std::vector<std::string> diffs;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string f = j.value("file", "");
    FileManifest m = parseMarkdown(f, testing::readAll(f));
    std::vector<std::string> got, want;
    for (const auto& s : m.symbols)
      got.push_back(std::to_string(s.valueHint.size()) + "@" + std::to_string(s.line) + " " +
                    s.name);
    for (const auto& h : j["headings"])
      want.push_back(std::to_string(h[0].get<int>()) + "@" + std::to_string(h[1].get<int>()) + " " +
                     h[2].get<std::string>());
    files_++;
    headings += want.size();
    size_t same = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++)
      same += got[i] == want[i];
    headingsAgree += same;
    if (got == want) {
      filesAgree++;
    } else if (diffs.size() < 5) {
      diffs.push_back(f + ": " + ::testing::PrintToString(got) + " vs " +
                      ::testing::PrintToString(want));
    }
  }
  std::printf(
      "[ oracle  ] Markdown: %zu of %zu files, %zu of %zu headings agree with markdown-it\n",
      filesAgree, files_, headingsAgree, headings);
  ASSERT_GT(files_, 20u);
  EXPECT_EQ(filesAgree, files_) << headingsAgree << " of " << headings << " headings agree; "
                                << ::testing::PrintToString(diffs);
}

TEST(MarkdownCorpus, NpmTreesReadWithinTheirLines) {
  const auto files = testing::sampleFiles(npmRoots(), "markdown", 5, 300);
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    const std::string src = testing::readAll(f);
    FileManifest m = parseFileSource(f, "markdown", src);
    ASSERT_EQ(m.language, "markdown") << f;
    const int64_t lines = static_cast<int64_t>(std::count(src.begin(), src.end(), '\n')) + 1;
    auto bad = testing::lineViolations(m, lines, /*allowNoEnd=*/false);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace zv::parsers
