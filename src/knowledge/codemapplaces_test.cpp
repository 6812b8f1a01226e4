/*
 * Checks trap reading, place resolution and name picking against literal results. The trap tests
 * need no index, the place tests use the fixture's store, and the picking test writes its own
 * files and must reindex before it picks. List resolution is also compared with single resolution,
 * so that the shared memo cannot change an answer unnoticed.
 */
#include "knowledge/codemapplaces.h"

#include <gtest/gtest.h>

#include "knowledge/testing/codefixture.h"

namespace zv::knowledge {
namespace {

using testing::CodeFixture;

// Prints [text|symbols|keywords] with a comma after each name. Topic is left out, so these tests
// do not check it.
std::string refsText(const std::vector<memory::TrapRef>& refs) {
  std::string out;
  for (const auto& r : refs) {
    out += "[" + r.Text + "|";
    for (const auto& s : r.Symbols)
      out += s + ",";
    out += "|";
    for (const auto& k : r.Keywords)
      out += k + ",";
    out += "]";
  }
  return out;
}

TEST(CodeMapTraps, PayloadTraps) {
  // The list case has eight elements but six texts: the blank text and null give none. Its raw
  // string needs the delimiter j because the end of "Store.Get()" would close a plain one.
  struct Case {
    const char* raw;
    std::vector<std::string> texts;
    const char* refs;
  } cases[] = {
      {R"("  mind the cache ")", {"mind the cache"}, ""},
      {"", {}, ""},
      {"null", {}, ""},
      {R"j(["plain", {"text":" obj one ","symbols":["Store.Get()"],"keywords":["Cache,"],"topic":"T"},
          {"text":"obj two"}, {"text":"  ", "symbols":["X"]}, 42, null,
          {"text":"cleaned away","symbols":["a/b"],"keywords":["ab"]}, {"text": 7}])j",
       {"plain", "obj one", "obj two", "42", "cleaned away", R"({"text": 7})"},
       "[obj one|Store.Get,|cache,]"},
  };
  for (const auto& c : cases) {
    PayloadTraps t = payloadTraps(c.raw);
    EXPECT_EQ(t.texts, c.texts) << c.raw;
    EXPECT_EQ(refsText(t.refs), c.refs) << c.raw;
  }
}

TEST(CodeMapTraps, CheckpointTrapsKeepStoredRefsAndFindNamesInTexts) {
  memory::CheckpointPayload cp;
  cp.Traps = {"see store.go:42 (Store.Get)", "second", "`Zed` then Alpha.Beta"};
  memory::TrapRef stored;
  // This ref has keywords and no symbols, so the result shows whether it was taken whole or
  // rebuilt from the text.
  stored.Text = "second";
  stored.Keywords = {"kept"};
  stored.Topic = "T";
  cp.TrapRefs = {stored};
  EXPECT_EQ(refsText(checkpointTraps(cp)),
            "[see store.go:42 (Store.Get)|Store.Get,|][second||kept,][`Zed` then "
            "Alpha.Beta|Alpha.Beta,Zed,|]");
}

// The label is a word chosen to match nothing, so the keywords codemapKeywords falls back on add
// no place to the expected ones.
CodeMapEntry mapOf(std::vector<std::string> symbols, std::vector<std::string> keywords = {}) {
  CodeMapEntry m;
  m.ID = "cm_1";
  m.Key = "$k";
  m.Label = "zzlabel";
  m.Status = "done";
  m.Symbols = std::move(symbols);
  m.Keywords = std::move(keywords);
  return m;
}

TEST(CodeMapPlaces, WhereAndFilesFromTheCurrentIndex) {
  CodeFixture fx;
  // Three symbols of one file: the file once.
  CodeMapEntry m = codemapWhere(nullptr, fx.root(), mapOf({"Store.Get", "Store", "Helper"}));
  EXPECT_EQ(m.Files, (std::vector<std::string>{"store/store.go"}));
  ASSERT_EQ(m.Where.size(), 3u);
  EXPECT_TRUE(m.Where[0].Found && m.Where[1].Found && m.Where[2].Found);

  // No name resolves: the keyword hits give the files.
  m = codemapWhere(fx.store(), fx.root(), mapOf({"Vanished"}, {"render"}));
  ASSERT_EQ(m.Where.size(), 2u);
  EXPECT_FALSE(m.Where[0].Found);
  EXPECT_EQ(m.Where[1].Via, "keywords");
  EXPECT_EQ(m.Files, (std::vector<std::string>{"web/app.js"}));

  // Without a store: files emptied, the places kept as they were.
  CodeMapEntry given = m;
  // This copy has two places and a made-up file, so both halves of the rule have something to
  // show.
  given.Files = {"x.go"};
  CodeMapEntry none = codemapWhere(nullptr, "/no/such/root", given);
  EXPECT_TRUE(none.Files.empty());
  EXPECT_EQ(none.Where, given.Where);
  auto list = codemapsWhere(nullptr, "/no/such/root", {given, given});
  EXPECT_TRUE(list[0].Files.empty() && list[1].Files.empty());

  // A list shares one source and keeps its order.
  list = codemapsWhere(fx.store(), fx.root(), {mapOf({"renderPage"}), mapOf({"JsonParser"})});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Files, (std::vector<std::string>{"web/app.js"}));
  EXPECT_EQ(list[1].Files, (std::vector<std::string>{"py/parser.py"}));
  EXPECT_TRUE(codemapWhereIn(*std::make_unique<index::ProofSource>(), mapOf({})).Where.empty());
}

TEST(CodeMapPlaces, AListAnswersAsEachMapAlone) {
  CodeFixture fx;
  // Names shared between maps, a dotted name, an unknown name, keyword-only
  // maps (the same keywords twice) and a map of nothing: the list resolves each
  // name and keyword list once and must give what each map gets on its own.
  std::vector<CodeMapEntry> maps = {
      mapOf({"Store.Get", "Store", "Helper"}),
      mapOf({"renderPage", "Store"}),
      mapOf({"Vanished"}, {"render"}),
      mapOf({"Helper", "Store.Get", "JsonParser"}),
      mapOf({"Vanished", "AlsoGone"}, {"render"}),
      mapOf({}, {"parser json"}),
      mapOf({}),
  };
  // The list is passed by value, so maps stays unresolved for the single calls below, each of
  // which has its own source and no memo.
  std::vector<CodeMapEntry> list = codemapsWhere(fx.store(), fx.root(), maps);
  ASSERT_EQ(list.size(), maps.size());
  for (size_t i = 0; i < maps.size(); ++i) {
    CodeMapEntry alone = codemapWhere(fx.store(), fx.root(), maps[i]);
    EXPECT_EQ(list[i].Where, alone.Where) << i;
    EXPECT_EQ(list[i].Files, alone.Files) << i;
  }
  // Equality alone would hold if both ways found nothing; these lines fix actual answers.
  EXPECT_EQ(list[2].Files, (std::vector<std::string>{"web/app.js"}));
  EXPECT_TRUE(list[3].Where[0].Found && list[3].Where[2].Found);
}

TEST(CodeMapPlaces, SymbolsPickedFromFiles) {
  CodeFixture fx(false);
  for (int i = 0; i < 20; ++i) {
    std::string f = "package gen\n";
    // Five functions per file are one more than the highest quota of 4. Each name is unique in the
    // project, so the rule on shared names refuses none.
    for (const char* s : {"aa", "bb", "cc", "dd", "ee"})
      f += "\nfunc Func" + std::to_string(i) + s + "() {}\n";
    fx.write("gen/f" + std::to_string(i) + ".go", f);
  }
  fx.write("odd/odd.go",
           "package odd\n\nvar Counter = 1\n\nfunc Run() {}\n\nfunc Common() {}\n\n"
           "func Worthy() {}\n");
  // With the one in odd.go this makes four functions named Common, just over the limit of 3.
  for (int i = 2; i <= 4; ++i)
    fx.write("odd/odd" + std::to_string(i) + ".go", "package odd\n\nfunc Common() {}\n");
  fx.reindex();

  auto files = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
      v.push_back("gen/f" + std::to_string(i) + ".go");
    return v;
  };
  auto pick = [&](const std::vector<std::string>& fs, const std::vector<std::string>& names = {}) {
    return codemapSymbolsFromFiles(fx.store(), fx.root(), fs, names);
  };
  EXPECT_EQ(pick(files(1)), (std::vector<std::string>{"Func0aa", "Func0bb", "Func0cc", "Func0dd"}));
  auto six = pick(files(6));
  EXPECT_EQ(six.size(), 12u);
  EXPECT_EQ(six[0], "Func0aa");
  EXPECT_EQ(six[2], "Func1aa") << "two names per file";
  // The quota of 2 lets files f0 to f5 fill the list, and the other fourteen are not reached.
  auto twenty = pick(files(20));
  EXPECT_EQ(twenty.size(), 12u);
  EXPECT_EQ(twenty.back(), "Func5bb");
  // The folder counts in the division, 12 / 2 = 6 lowered to 4, but adds no name.
  EXPECT_EQ(pick({"gen/", "gen/f0.go"}),
            (std::vector<std::string>{"Func0aa", "Func0bb", "Func0cc", "Func0dd"}))
      << "a folder is skipped";
  // A variable, a three-letter leaf and a leaf of four top-level symbols are
  // not picked.
  EXPECT_EQ(pick({"odd/odd.go"}), (std::vector<std::string>{"Worthy"}));
  std::vector<std::string> eleven;
  // cleanNames takes off the brackets. Eleven names leave one place, so only Func0aa goes in
  // although the quota is 4.
  for (int i = 0; i < 11; ++i)
    eleven.push_back("Given" + std::to_string(i) + "()");
  auto added = pick(files(1), eleven);
  ASSERT_EQ(added.size(), 12u);
  EXPECT_EQ(added[0], "Given0");
  EXPECT_EQ(added.back(), "Func0aa");
  // Without files the names are only cleaned: A::b becomes A.b, and "x y" is dropped.
  EXPECT_EQ(pick({}, {"A::b", "x y"}), (std::vector<std::string>{"A.b"}));
}

}  // namespace
}  // namespace zv::knowledge
