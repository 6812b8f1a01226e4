/*
 * Checks how fact anchors are parsed, how a new fact is stored or refused, and how stored facts
 * are listed. The parser test works on plain strings, while the others add facts through a code
 * fixture and a project database. The test framework builds a new fixture object for each test,
 * and the exact counts below rely on starting without facts. Order matters inside the tests: later
 * checks count on the facts added, or refused, before them.
 */
#include "knowledge/facts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "knowledge/testing/codefixture.h"
#include "memory/notestore.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

// The file part may itself hold colons: in "C:\work\a.go:7" a split at the first colon would leave
// "C" as the file. Line numbers start at 1, so 0 is refused with the same text as a non-number,
// while a missing line has its own text.
TEST(ParseAnchorSpec, FileLineAndSymbolAreReadFromTheEnd) {
  struct Case {
    const char* text;
    const char* file;
    int64_t line;
    const char* symbol;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"src/a.go:12", "src/a.go", 12, "", ""},
      {"src/a.go:12:Run", "src/a.go", 12, "Run", ""},
      {"C:\\work\\a.go:7", "C:\\work\\a.go", 7, "", ""},
      {"src/a.go:0", "", 0, "",
       "invalid anchor \"src/a.go:0\" \xE2\x80\x94 line must be a positive number "
       "(file:line[:Symbol])"},
      {"src/a.go:x", "", 0, "",
       "invalid anchor \"src/a.go:x\" \xE2\x80\x94 line must be a positive number "
       "(file:line[:Symbol])"},
      {"src/a.go", "", 0, "",
       "invalid anchor \"src/a.go\" \xE2\x80\x94 use file:line or file:line:Symbol"},
  };
  for (const Case& c : cases) {
    Result<memory::FactAnchor> a = parseAnchorSpec(c.text);
    // For a refused case only the message is compared; its file, line and symbol columns are
    // fillers.
    if (*c.error != '\0') {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.message(), c.error);
      continue;
    }
    // Must be an ASSERT: the lines after it dereference the result, which holds no anchor on
    // failure.
    ASSERT_TRUE(a) << c.text << ": " << a.message();
    EXPECT_EQ(a->File, c.file) << c.text;
    EXPECT_EQ(a->Line, c.line) << c.text;
    EXPECT_EQ(a->Symbol, c.symbol) << c.text;
  }
}

class FactsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with a null sdb_.
  void SetUp() override {
    auto h = projects::sdbRegistryGet(fx_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  // The closing "t" is the source tag that comes back as Src.
  Result<memory::Note> add(const std::string& text, std::vector<memory::FactAnchor> anchors,
                           std::vector<std::string> symbols = {},
                           std::vector<std::string> keywords = {}) {
    return addFact(sdb_, fx_.store(), fx_.root(), text, symbols, keywords, anchors, {}, "t");
  }
  // Counts by Kind, so notes of another kind in the same store would not disturb the expected
  // numbers.
  size_t factCount() {
    size_t n = 0;
    for (const memory::Note& x : memory::NoteStore::of(sdb_).List())
      n += x.Kind == "fact";
    return n;
  }

  testing::CodeFixture fx_;
  projects::SessionsDBPtr sdb_;
};

TEST_F(FactsTest, AnchorsBecomeTheEnclosingSymbolOnceAndOutsideOnesRefuseTheFact) {
  // Lines 10 and 11 are both inside Store.Get; "Store.Get" given as a name too.
  Result<memory::Note> n =
      add("Get reads one record\nsecond line",
          {{"store/store.go", 10, "", ""}, {"store/store.go", 11, "", ""}}, {"Store.Get"});
  ASSERT_TRUE(n) << n.message();
  // Two anchors and one explicit name all lead to Store.Get, which is stored once.
  EXPECT_EQ(n->Symbols, std::vector<std::string>{"Store.Get"});
  EXPECT_EQ(n->Title, "Get reads one record");
  EXPECT_EQ(n->Content, "Get reads one record\nsecond line");
  EXPECT_EQ(n->Kind, "fact");
  EXPECT_EQ(n->Format, "text");
  EXPECT_EQ(n->Src, "t");
  // The anchors served only to find the symbol; the stored note keeps the name and no line.
  EXPECT_TRUE(n->Anchors.empty());
  EXPECT_EQ(factCount(), 1u);

  // Line 2 lies in no symbol; a file that cannot be read lies in none either.
  for (const char* file : {"store/store.go", "store/missing.go", "../outside.go"}) {
    // Each file gives the same message with its path as passed in, including the path that leaves
    // the root.
    Result<memory::Note> bad = add("never stored", {{file, 2, "", ""}});
    ASSERT_FALSE(bad) << file;
    EXPECT_EQ(bad.message(), "anchor " + std::string(file) +
                                 ":2 is not inside a symbol: name the symbol "
                                 "(symbols:[\"Name\"]) and describe it with keywords \xE2\x80\x94 "
                                 "Zorvane stores names, not lines");
  }
  EXPECT_EQ(factCount(), 1u) << "a refused fact stores nothing";

  std::string longLine(100, 'x');
  // 100 letters become a title of 80 plus one ellipsis character, which is three bytes in UTF-8.
  Result<memory::Note> cut = add(longLine, {}, {}, {"records"});
  ASSERT_TRUE(cut) << cut.message();
  EXPECT_EQ(cut->Title, std::string(80, 'x') + "\xE2\x80\xA6");
  EXPECT_FALSE(add("  ", {})) << "a blank text is refused";
}

// The three facts differ in their names: one that exists, one that does not, and none at all. They
// come back in reverse order of adding, so all[0] is the os note and all[2] the retry note.
TEST_F(FactsTest, ListingMatchesWordsMarksStaleAndListsNewestFirst) {
  ASSERT_TRUE(add("retry loop gives up after three tries", {}, {"Store.Get"}));
  ASSERT_TRUE(add("the parser reads json", {}, {"MissingThing"}));
  ASSERT_TRUE(add("an os level note", {}, {}, {}));

  auto texts = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const FactView& f : listFacts(sdb_, fx_.store(), fx_.root(), q, "", 0))
      out.push_back(f.note.Content);
    return out;
  };
  // Three words need two hits.
  EXPECT_EQ(texts("retry gives zebra"),
            std::vector<std::string>{"retry loop gives up after three tries"});
  // Only "retry" hits, one word of three, which is below the two needed.
  EXPECT_TRUE(texts("retry zzz yyy").empty());
  // A two-letter word is matched as it is.
  EXPECT_EQ(texts("os"), std::vector<std::string>{"an os level note"});
  // No query: every fact, newest first.
  EXPECT_EQ(texts("").size(), 3u);
  EXPECT_EQ(texts("").front(), "an os level note");

  std::vector<FactView> all = listFacts(sdb_, fx_.store(), fx_.root(), "", "", 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].where.empty());
  EXPECT_FALSE(all[0].stale) << "a fact without names is never stale";
  // A stale fact still has a place entry for its missing name, so an empty "where" means that no
  // names were given.
  ASSERT_FALSE(all[1].where.empty());
  EXPECT_TRUE(all[1].stale) << "its only symbol is gone";
  ASSERT_FALSE(all[2].where.empty());
  EXPECT_FALSE(all[2].stale);
  EXPECT_EQ(all[2].where[0].File, "store/store.go");
  Json j = factViewToJson(all[1]);
  EXPECT_EQ(j["kind"], "fact");
  EXPECT_EQ(j["stale"], true);
  EXPECT_FALSE(factViewToJson(all[0]).contains("where"));
}

}  // namespace
}  // namespace zv::knowledge
