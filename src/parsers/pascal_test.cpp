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
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

using Strings = std::vector<std::string>;
using testing::treeErrors;

using testing::kinds;
using testing::names;

// The numbers at the right are the source lines that the assertions below refer to, so a line
// added in the middle shifts them. Area appears twice in different case, and Local is nested in a
// method body, to show what must not become a second or an extra symbol.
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

// Reads the whole unit once, then checks the manifest from the file's own fields down to single
// methods. Symbols are addressed by index, in the order in which the unit declares them.
TEST(PascalReader, UnitTypesRoutinesAndUses) {
  // Stops the test at once if the fixture does not parse without errors, because the expectations
  // below would then say little about the reader.
  ASSERT_EQ(treeErrors("pascal", kUnit), "");
  FileManifest m = parsePascal("src/shapes.pas", kUnit);
  EXPECT_EQ(m.language, "pascal");
  EXPECT_EQ(m.sourceHash, hashString(kUnit));
  EXPECT_EQ(m.imports, (Strings{"SysUtils", "Classes", "Math"}));
  // An assertion rather than an expectation, since the fixed indices below need exactly these
  // seven symbols. AREA and Local are absent from the list.
  ASSERT_EQ(names(m.symbols),
            (Strings{"TColor", "TIntArray", "TPoint", "TShape", "Area", "TShape.Draw", "Sum"}));
  // The array type falls back to "type", and the method implemented outside its class is listed as
  // a plain procedure.
  EXPECT_EQ(kinds(m.symbols),
            (Strings{"enum", "type", "record", "class", "function", "procedure", "function"}));
  EXPECT_TRUE(m.symbols[0].methods.empty());
  const Symbol& point = m.symbols[2];
  EXPECT_EQ(point.line, 7);
  EXPECT_EQ(point.endLine, 10);
  EXPECT_EQ(names(point.methods), Strings{"Move"});
  EXPECT_EQ(point.methods[0].kind, "procedure");
  const Symbol& shape = m.symbols[3];
  EXPECT_EQ(shape.tags, Strings{"drawing"});
  // The directives `virtual` and `override` leave no trace in the names. The size has to be right
  // before methods[1] is read.
  ASSERT_EQ(names(shape.methods), (Strings{"Draw", "Create", "Destroy"}));
  EXPECT_EQ(kinds(shape.methods), (Strings{"procedure", "constructor", "destructor"}));
  // `AOwner: TComponent` is cut at its colon.
  EXPECT_EQ(shape.methods[1].params, Strings{"AOwner"});
  EXPECT_EQ(shape.methods[1].line, 14);
  const Symbol& area = m.symbols[4];
  EXPECT_EQ(area.line, 18);
  EXPECT_EQ(area.endLine, 18);
  EXPECT_EQ(area.params, Strings{"const R"});
  EXPECT_TRUE(area.tags.empty());  // a brace comment is no comment block
  // The hashed text is the heading with its semicolon but without the line break after it.
  EXPECT_EQ(area.hash, hashString("function Area(const R: TRect): Integer;"));
  const Symbol& draw = m.symbols[5];
  EXPECT_EQ(draw.line, 25);
  EXPECT_EQ(draw.endLine, 25);
  EXPECT_EQ(draw.tags, Strings{"impl"});
  // Three groups give three entries: A and B stay together, the untyped Items keeps its `var`, and
  // Sender loses its type.
  EXPECT_EQ(m.symbols[6].params, (Strings{"const A, B", "var Items", "Sender"}));
}

// A bounded sample of the Free Pascal sources (fpc-source): no reader fault, every file within its
// budget, every symbol inside its file. The whole corpus runs in the parse
// benchmark (bench_readers_more).
TEST(PascalCorpus, FpcSourceSample) {
  const std::string root = "/usr/share/fpcsrc";
  const auto files = testing::sampleFiles(root, {".pas", ".pp"}, 80);
  // An absent or empty corpus directory skips the test instead of failing it.
  if (files.empty()) ZV_SKIP_MISSING(root) << "no corpus under " << root;
  size_t withSymbols = 0;
  for (const auto& path : files) {
    const std::string content = testing::readAll(path);
    // Files above the parse limit are not read, but they still count in files.size() for the share
    // checked at the end.
    if (content.size() > kMaxParseBytes) continue;
    // The clock starts after the file has been loaded, so disk time does not count against the
    // parse budget.
    const auto t0 = std::chrono::steady_clock::now();
    const FileManifest m = parseFileSource(path, "pascal", content);
    EXPECT_LE(std::chrono::steady_clock::now() - t0, parseBudget(content.size())) << path;
    // A wrong language ends the test at this file, whereas a missed budget or a bad line range is
    // recorded and the loop goes on.
    ASSERT_EQ(m.language, "pascal") << path;
    EXPECT_EQ(testing::checkLines(m, content, false), "");
    // The comparison adds 1 for a file with at least one symbol and 0 otherwise.
    withSymbols += !m.symbols.empty();
  }
  // At least half of the sampled files must give a symbol. Doubling the count avoids rounding: of
  // 5 files, 2 are too few (4 < 5) and 3 are enough.
  EXPECT_GE(withSymbols * 2, files.size());
}

}  // namespace
}  // namespace zv::parsers
