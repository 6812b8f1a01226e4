// The PHP reader: classes with constructors, methods and parameters that keep
// their "$", the calls list, use clauses, declarations inside conditional
// blocks but not inside functions, comment tags, and a file without a tree.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/hash.h"
#include "parsers/parse.h"
#include "parsers/php.h"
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

TEST(PHPReader, ClassMembersParamsAndCalls) {
  const std::string src =
      "<html><?php\n"                                                            // 1
      "namespace App;\n"                                                         // 2
      "use App\\Models\\User as U, Foo\\Bar;\n"                                  // 3
      "/** $doc */\n"                                                            // 4
      "// $repo\n"                                                               // 5
      "class Repo extends Base {\n"                                              // 6
      "  const X = 1;\n"                                                         // 7
      "  public function __construct(int $a, private string $b, ...$rest) {}\n"  // 8
      "  public function save() {\n"                                             // 9
      "    $this->save(); self::create(); $user?->name(); strlen($x);\n"         // 10
      "    \\App\\log($m); save(); new Foo(); $fn(); }\n"                        // 11
      "  public static function create() {}\n"                                   // 12
      "}\n";                                                                     // 13
  // The fixture must parse without tree errors before the reader's answers are worth comparing.
  ASSERT_EQ(treeErrors("php", src), "");
  FileManifest m = parsePHP("src/Repo.php", src);
  EXPECT_EQ(m.language, "php");
  EXPECT_EQ(m.sourceHash, hashString(src));
  // One use statement with two clauses gives two imports, and the alias stays in the text.
  EXPECT_EQ(m.imports, (Strings{"App\\Models\\User as U", "Foo\\Bar"}));
  ASSERT_EQ(names(m.symbols), Strings{"Repo"});
  const Symbol& repo = m.symbols[0];
  EXPECT_EQ(repo.kind, "class");
  // The range starts at the `class` line, not at the comments above it.
  EXPECT_EQ(repo.line, 6);
  EXPECT_EQ(repo.endLine, 13);
  EXPECT_EQ(repo.tags, Strings{"repo"});
  ASSERT_EQ(names(repo.methods), (Strings{"__construct", "save", "create"}));
  // `__construct` is told apart by its name, while a static method stays a plain "method".
  EXPECT_EQ(kinds(repo.methods), (Strings{"constructor", "method", "method"}));
  // Types, the `private` modifier and the dots of the variadic parameter are dropped; the dollar
  // sign is kept.
  EXPECT_EQ(repo.methods[0].params, (Strings{"$a", "$b", "$rest"}));
  EXPECT_EQ(repo.methods[1].calls,
            (Strings{"save", "create", "name", "strlen", "\\App\\log", "$fn"}));
  EXPECT_EQ(repo.methods[1].line, 9);
  EXPECT_EQ(repo.methods[1].endLine, 11);
  // The tag above the class is not passed on to its methods.
  EXPECT_TRUE(repo.methods[1].tags.empty());
}

TEST(PHPReader, DeclarationsTable) {
  // `names` and `kinds` run in parallel: entry i of both describes the symbol at index i.
  struct Case {
    const char* what;
    std::string src;
    Strings names;
    Strings kinds;
  };
  const Case cases[] = {
      {"a function in a top-level if is a symbol, one inside a function is not",
       "<?php\nif (true) { function inIf($x) { function inner() {} } }\n",
       {"inIf"},
       {"function"}},
      {"type kinds",
       "<?php\ninterface I {}\ntrait T { function t() {} }\nenum E { case A; }\n",
       {"I", "T", "E"},
       {"interface", "trait", "enum"}},
      {"namespace blocks are walked, class bodies are not",
       "<?php\nnamespace A { function f() {} class C { function m() {} } }\n",
       {"f", "C"},
       {"function", "class"}},
      {"a documentation block gives no tags",
       "<?php\n/** $x */\nfunction g() {}\n",
       {"g"},
       {"function"}},
  };
  for (const auto& c : cases) {
    // Adds the row's description to each failure inside the loop, since the checks themselves do
    // not say which source they ran on.
    SCOPED_TRACE(c.what);
    // An expectation and not an assertion, so that one bad row does not keep the later ones from
    // running.
    EXPECT_EQ(treeErrors("php", c.src), "");
    FileManifest m = parsePHP("a.php", c.src);
    EXPECT_EQ(names(m.symbols), c.names);
    EXPECT_EQ(kinds(m.symbols), c.kinds);
    // Holds for all rows: only one source has a comment, and that is a documentation block.
    for (const auto& s : m.symbols)
      EXPECT_TRUE(s.tags.empty());
  }
}

// A bounded sample of the PEAR sources (php-pear): no reader fault, every file within its
// budget, every symbol inside its file. The whole corpus runs in the parse
// benchmark (bench_readers_more).
TEST(PHPCorpus, PearSample) {
  const std::string root = "/usr/share/php";
  const auto files = testing::sampleFiles(root, {".php"}, 40);
  // Without the corpus on the machine the test is skipped, not failed.
  if (files.empty()) ZV_SKIP_MISSING(root) << "no corpus under " << root;
  size_t withSymbols = 0;
  for (const auto& path : files) {
    const std::string content = testing::readAll(path);
    // Files over the size limit are left out of the checks but remain in the total used at the
    // end.
    if (content.size() > kMaxParseBytes) continue;
    const auto t0 = std::chrono::steady_clock::now();
    const FileManifest m = parseFileSource(path, "php", content);
    // The measured time covers the whole parseFileSource call, including its choice of reader, but
    // not the loading of the file.
    EXPECT_LE(std::chrono::steady_clock::now() - t0, parseBudget(content.size())) << path;
    ASSERT_EQ(m.language, "php") << path;
    EXPECT_EQ(testing::checkLines(m, content, false), "");
    withSymbols += !m.symbols.empty();
  }
  // At least half of the sample must give symbols; with the full 40 files that means 20.
  EXPECT_GE(withSymbols * 2, files.size());
}

}  // namespace
}  // namespace zv::parsers
