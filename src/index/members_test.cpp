// Members of class-like symbols in the search: every language whose reader
// records members, read from real files by the full run. A member is found
// first by its exact name and by "Owner.member", through the search and
// through the ranked answer (shown as "Owner.member" in its file at its
// line); a word's prefix still scores as a word prefix; a member of test
// code comes after the same member in ordinary code. At equal score a
// definition in code comes before a heading or key of the same name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "index/answer.h"
#include "index/query.h"
#include "index/testing/views_fixture.h"
#include "parsers/identwords.h"

namespace zv::index {
namespace {

using testing::ViewsProject;

struct MemberCase {
  const char* language;
  const char* path;
  const char* text;
  const char* owner;
  const char* member;
  int64_t line;  // the member's first line
};

const MemberCase kCases[] = {
    {"python", "tools/shop.py",
     "class Basket:\n    def __init__(self):\n        self.items = []\n\n"
     "    def add_item(self, item):\n        self.items.append(item)\n",
     "Basket", "add_item", 5},
    {"javascript", "web/cart.js",
     "class Cart {\n  addLine(item) {\n    this.lines.push(item);\n  }\n}\n", "Cart", "addLine", 2},
    {"typescript", "web/till.ts",
     "export class Till {\n  closeDrawer(): void {\n    return;\n  }\n}\n", "Till", "closeDrawer",
     2},
    {"java", "src/Ledger.java", "class Ledger {\n  void postEntry() {\n  }\n}\n", "Ledger",
     "postEntry", 2},
    {"csharp", "src/Vault.cs",
     "namespace Bank;\npublic class Vault {\n  public void LockDoor() {\n  }\n}\n", "Vault",
     "LockDoor", 3},
    {"cpp", "src/engine.hpp", "class Engine {\n public:\n  void startMotor();\n};\n", "Engine",
     "startMotor", 3},
    {"rust", "src/meter.rs",
     "pub struct Meter;\n\nimpl Meter {\n    pub fn read_gauge(&self) -> u32 {\n        0\n    "
     "}\n}\n",
     "Meter", "read_gauge", 4},
    {"php", "lib/archive.php", "<?php\nclass Archive {\n  function storeBox() {\n  }\n}\n",
     "Archive", "storeBox", 3},
    {"pascal", "units/shapes.pas",
     "unit Shapes;\ninterface\ntype\n  TShape = class\n    procedure DrawOutline;\n  end;\n"
     "implementation\nprocedure TShape.DrawOutline;\nbegin\nend;\nend.\n",
     "TShape", "DrawOutline", 5},
    {"razor", "Pages/Counter.razor",
     "<p>count</p>\n@code {\n  class Tally {\n    void BumpCount() {\n    }\n  }\n}\n", "Tally",
     "BumpCount", 4},
    {"vue", "web/Knob.vue",
     "<template><div/></template>\n<script>\nclass Knob {\n  turnUp() {\n    return 1;\n  }\n}\n"
     "</script>\n",
     "Knob", "turnUp", 4},
    {"svelte", "web/Dial.svelte",
     "<script>\nclass Dial {\n  spinWheel() {\n    return 1;\n  }\n}\n</script>\n<p>dial</p>\n",
     "Dial", "spinWheel", 3},
};

std::string describe(const std::vector<Symbol>& found) {
  std::string out;
  for (size_t i = 0; i < found.size() && i < 5; ++i)
    out += " [" + found[i].name + " " + found[i].qualified + " " + found[i].file + ":" +
           std::to_string(found[i].line) + "]";
  return out;
}

// The entry of a member in the store's flat list.
const SymEntry* memberEntry(Store& store, const MemberCase& c) {
  for (const SymEntry* e : store.flatEntries()->entries)
    if (e->member() && e->sym->name == c.member && e->rec->Path == c.path) return e;
  return nullptr;
}

class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const MemberCase& c : kCases) {
      p.write(c.path, c.text);
      // The same member in test code, and code that names it in its calls
      // (a haystack hit) and in a longer name (a name hit).
      p.write(std::string("tests/") + c.path, c.text);
    }
    std::string other = "package other\n\n";
    int n = 0;
    for (const MemberCase& c : kCases) {
      other += "func Caller" + std::to_string(n) + "() {\n\t" + c.member + "()\n}\n\n";
      other += "func " + std::string(c.member) + "Later() {}\n\n";
      ++n;
    }
    p.write("other/compete.go", other);
    p.index();
  }
  ViewsProject p;
};

TEST_F(Members, FoundFirstByNameAndByOwnerDotMemberInEveryLanguage) {
  for (const MemberCase& c : kCases) {
    SCOPED_TRACE(c.language);
    const std::string qualified = std::string(c.owner) + "." + c.member;
    const std::string where = std::string(c.path) + ":" + std::to_string(c.line);
    for (const std::string& q : {std::string(c.member), qualified}) {
      std::vector<Symbol> found = searchSymbols(p.store(), q);
      ASSERT_GE(found.size(), 2u) << q << describe(found);
      // The member, or (Pascal) the routine's implementation, named
      // "Owner.member" at top level in the same file: a shallower entry of
      // the same score.
      const bool implementation = q == qualified && found[0].name == qualified;
      const Symbol& m = implementation ? found[1] : found[0];
      EXPECT_EQ(found[0].file, c.path) << q << describe(found);
      EXPECT_EQ(m.name, c.member) << q << describe(found);
      EXPECT_EQ(m.qualified, qualified) << q << describe(found);
      EXPECT_EQ(m.file, c.path) << q << describe(found);
      EXPECT_EQ(m.line, c.line) << q << describe(found);
      EXPECT_EQ(m.parent, c.owner) << q;
      EXPECT_EQ(m.depth, 1) << q;
      // The same member in test code comes after it (the test discount).
      const std::string testFile = std::string("tests/") + c.path;
      EXPECT_EQ(found[implementation ? 2 : 1].file, testFile) << q << describe(found);

      CompressResult a = queryAnswer(p.store(), "code_query", q, "t", 0);
      ASSERT_FALSE(a.Shown.empty()) << q << "\n" << a.Text;
      EXPECT_EQ(a.Shown[0], m) << q << "\n" << a.Text;
      const std::string rest = a.Text.substr(a.Text.find('\n') + 1);
      const std::string head = rest.substr(0, rest.find('\n'));
      EXPECT_NE(head.find(qualified), std::string::npos) << a.Text;
      EXPECT_NE(head.find(where), std::string::npos) << a.Text;
    }
  }
}

TEST_F(Members, WordPrefixesOfMemberNamesScoreAsPrefixes) {
  for (const MemberCase& c : kCases) {
    SCOPED_TRACE(c.language);
    const SymEntry* e = memberEntry(p.store(), c);
    ASSERT_NE(e, nullptr);
    // The first word of four letters or more, cut to three: a word prefix.
    std::string prefix;
    for (const std::string& w : parsers::tokenizeIdent(c.member))
      if (w.size() >= 4) {
        prefix = w.substr(0, 3);
        break;
      }
    ASSERT_FALSE(prefix.empty());
    EXPECT_EQ(termScore(*e, prefix), 4) << prefix;
    EXPECT_EQ(termScore(*e, toLower(c.member)), 7);
    EXPECT_EQ(termScore(*e, toLower(std::string(c.owner) + "." + c.member)), 7);
    // The owner's name lies in the member's qualified name: a haystack hit.
    EXPECT_EQ(termScore(*e, toLower(c.owner)), 1);
    SymbolHits h = searchSymbolHits(p.store(), prefix);
    bool seen = false;
    for (size_t i = 0; i < h.size(); ++i)
      if (h.entries[i] == e) {
        seen = true;
        EXPECT_EQ(h.scores[i], 4);
      }
    EXPECT_TRUE(seen) << prefix;
  }
}

TEST(CodeBeforeMarkup, EqualScoresPutTheDefinitionInCodeFirst) {
  ViewsProject p;
  p.write("README.md", "# Widget\n\nHow to use it.\n");
  p.write("src/widget.py", "class Widget:\n    def build(self):\n        return 1\n");
  p.write(".readthedocs.yaml", "version: 2\nbuild:\n  os: ubuntu-22.04\n");
  p.index();
  struct Want {
    const char* query;
    const char* file;
    const char* kind;
  };
  // The markup file's path sorts first; the heading and the key score as
  // much as the class and the method.
  for (const Want& w :
       {Want{"Widget", "src/widget.py", "class"}, Want{"build", "src/widget.py", "method"}}) {
    std::vector<Symbol> found = searchSymbols(p.store(), w.query);
    ASSERT_GE(found.size(), 2u) << w.query << describe(found);
    EXPECT_EQ(found[0].file, w.file) << w.query << describe(found);
    EXPECT_EQ(found[0].kind, w.kind) << w.query;
    EXPECT_EQ(found[1].name, w.query) << w.query << describe(found);
    EXPECT_NE(found[1].file, w.file) << w.query << describe(found);
    CompressResult a = queryAnswer(p.store(), "code_query", w.query, "t", 0);
    ASSERT_GE(a.Shown.size(), 2u) << a.Text;
    EXPECT_EQ(a.Shown[0].file, w.file) << a.Text;
    EXPECT_EQ(a.Shown[0].kind, w.kind) << a.Text;
    EXPECT_EQ(a.Shown[1].file, found[1].file) << a.Text;
  }
}

}  // namespace
}  // namespace zv::index
