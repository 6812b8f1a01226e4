// The Pascal reader: a unit's types (class, record with methods, enum, array),
// routines declared and implemented once whatever the case, dotted headings
// ending with their heading, uses clauses and comment tags. A file without a
// tree and the dispatch to this reader are in the table of parse_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/parse.h"
#include "parsers/pascal.h"
#include "parsers/testing/oracle.h"
#include "parsers/testing/readercheck.h"
#include "parsers/testing/readers.h"

namespace zv::parsers {
namespace {

using Strings = std::vector<std::string>;
using testing::treeErrors;

using testing::kinds;
using testing::names;

const std::string kUnit =
    "unit Shapes;\n"                                                             // 1
    "interface\n"                                                                // 2
    "uses SysUtils, Classes;\n"                                                  // 3
    "type\n"                                                                     // 4
    "  TColor = (Red, Green, Blue);\n"                                           // 5
    "  TIntArray = array of Integer;\n"                                          // 6
    "  TPoint = record\n"                                                        // 7
    "    X: Integer;\n"                                                          // 8
    "    procedure Move;\n"                                                      // 9
    "  end;\n"                                                                   // 10
    "  // $drawing\n"                                                            // 11
    "  TShape = class(TObject)\n"                                                // 12
    "    procedure Draw; virtual;\n"                                             // 13
    "    constructor Create(AOwner: TComponent);\n"                              // 14
    "    destructor Destroy; override;\n"                                        // 15
    "  end;\n"                                                                   // 16
    "{ $braces }\n"                                                              // 17
    "function Area(const R: TRect): Integer;\n"                                  // 18
    "implementation\n"                                                           // 19
    "uses Math;\n"                                                               // 20
    "function AREA(const R: TRect): Integer;\n"                                  // 21
    "begin\n"                                                                    // 22
    "end;\n"                                                                     // 23
    "// $impl\n"                                                                 // 24
    "procedure TShape.Draw;\n"                                                   // 25
    "  procedure Local; begin end;\n"                                            // 26
    "begin\n"                                                                    // 27
    "end;\n"                                                                     // 28
    "function Sum(const A, B: Integer; var Items; Sender: TObject): Integer;\n"  // 29
    "begin\n"                                                                    // 30
    "end;\n"                                                                     // 31
    "end.\n";

TEST(PascalReader, UnitTypesRoutinesAndUses) {
  ASSERT_EQ(treeErrors("pascal", kUnit), "");
  FileManifest m = parsePascal("src/shapes.pas", kUnit);
  EXPECT_EQ(m.Language, "pascal");
  EXPECT_EQ(m.SourceHash, hashString(kUnit));
  EXPECT_EQ(m.Imports, (Strings{"SysUtils", "Classes", "Math"}));
  ASSERT_EQ(names(m.Symbols),
            (Strings{"TColor", "TIntArray", "TPoint", "TShape", "Area", "TShape.Draw", "Sum"}));
  EXPECT_EQ(kinds(m.Symbols),
            (Strings{"enum", "type", "record", "class", "function", "procedure", "function"}));
  EXPECT_TRUE(m.Symbols[0].Methods.empty());
  const Symbol& point = m.Symbols[2];
  EXPECT_EQ(point.Line, 7);
  EXPECT_EQ(point.EndLine, 10);
  EXPECT_EQ(names(point.Methods), Strings{"Move"});
  EXPECT_EQ(point.Methods[0].Kind, "procedure");
  const Symbol& shape = m.Symbols[3];
  EXPECT_EQ(shape.Tags, Strings{"drawing"});
  ASSERT_EQ(names(shape.Methods), (Strings{"Draw", "Create", "Destroy"}));
  EXPECT_EQ(kinds(shape.Methods), (Strings{"procedure", "constructor", "destructor"}));
  EXPECT_EQ(shape.Methods[1].Params, Strings{"AOwner"});
  EXPECT_EQ(shape.Methods[1].Line, 14);
  const Symbol& area = m.Symbols[4];
  EXPECT_EQ(area.Line, 18);
  EXPECT_EQ(area.EndLine, 18);
  EXPECT_EQ(area.Params, Strings{"const R"});
  EXPECT_TRUE(area.Tags.empty());  // a brace comment is no comment block
  EXPECT_EQ(area.Hash, hashString("function Area(const R: TRect): Integer;"));
  const Symbol& draw = m.Symbols[5];
  EXPECT_EQ(draw.Line, 25);
  EXPECT_EQ(draw.EndLine, 25);
  EXPECT_EQ(draw.Tags, Strings{"impl"});
  EXPECT_EQ(m.Symbols[6].Params, (Strings{"const A, B", "var Items", "Sender"}));
}

// A bounded sample of the Free Pascal sources (fpc-source): no reader fault, every file within its
// budget, every symbol inside its file. The whole corpus runs in the parse
// benchmark (bench_readers_more).
TEST(PascalCorpus, FpcSourceSample) {
  const std::string root = "/usr/share/fpcsrc";
  const auto files = testing::sampleFiles(root, {".pas", ".pp"}, 80);
  if (files.empty()) GTEST_SKIP() << "no corpus under " << root;
  size_t withSymbols = 0;
  for (const auto& path : files) {
    const std::string content = testing::readAll(path);
    if (content.size() > kMaxParseBytes) continue;
    const auto t0 = std::chrono::steady_clock::now();
    const FileManifest m = parseFileSource(path, "pascal", content);
    EXPECT_LE(std::chrono::steady_clock::now() - t0, parseBudget(content.size())) << path;
    ASSERT_EQ(m.Language, "pascal") << path;
    EXPECT_EQ(testing::checkLines(m, content, false), "");
    withSymbols += !m.Symbols.empty();
  }
  EXPECT_GE(withSymbols * 2, files.size());
}

}  // namespace
}  // namespace zv::parsers
