// The fast record decoders against the tree decoder they replace: stored
// texts written by the encoder and hand-made texts with every oddity a stored
// value may hold must give the same record, summary and failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/record.h"

namespace zv::index {
namespace {

// Fills the fields with values that vary by i, so neighbouring symbols differ. The texts mix
// quotes, control characters and UTF-8 sequences of two, three and four bytes, which exercise
// escaping in the encoder and unescaping in both decoders.
Symbol richSymbol(int i) {
  Symbol s;
  s.name = "Name" + std::to_string(i);
  s.kind = i % 2 ? "function" : "class";
  s.line = i + 1;
  s.params = {"a int", "b \xC3\xA9t\xC3\xA9"};
  s.doc =
      "Doc with \"quotes\", \\ backslash, tab\t, newline\n and \xE2\x9C\x93 and \xF0\x9F\x98\x80";
  s.calls = {"fmt.Println", "x.y", "\xE6\x97\xA5\xE6\x9C\xAC"};
  s.assigns = {"v"};
  s.valueHint = "42";
  s.hash = "abcdef0123456789";
  s.domain = "general";
  s.securityRelated = i % 3 == 0;
  s.intent = "does things";
  s.file = "dir/f.go";
  s.tags = {"todo"};
  s.region = "main";
  s.qualified = "pkg.Name" + std::to_string(i);
  s.parent = "pkg";
  s.depth = i % 4;
  s.endLine = i + 9;
  if (i % 2 == 0) {
    // Copied before s has methods, and inner before m has them, so the nesting ends by itself:
    // class, method, field. The method goes in twice to give a repeated kind, while the field lies
    // too deep for a summary to count.
    Symbol m = s;
    m.name = "Method";
    m.kind = "method";
    Symbol inner = m;
    inner.kind = "field";
    m.methods = {inner};
    s.methods = {m, m};
  }
  return s;
}

// One record is changed step by step and encoded after each step, so changes pile up: the third
// text still has the six symbols added for the second. Moving a step alters all the texts after
// it.
std::vector<std::string> encodedTexts() {
  std::vector<std::string> out;
  FileRecord r;
  r.Path = "a/b/c.go";
  r.Language = "go";
  r.Hash = "0123456789abcdef";
  // Nine non-zero fractional digits, so a decoder that dropped precision below a microsecond would
  // show.
  r.IndexedAt = fromUnixNano(1700000000123456789LL);
  r.ModTime = 1700000000000000000LL;
  r.Size = 4242;
  out.push_back(encodeFileRecord(r));  // no symbols ("symbols": null)
  for (int i = 0; i < 6; ++i)
    r.Symbols.push_back(richSymbol(i));
  out.push_back(encodeFileRecord(r));
  r.Imports = {"encoding/csv", "from . import b", "\xC3\xA9t\xC3\xA9 \"q\""};
  out.push_back(encodeFileRecord(r));
  r.Path = "d\xC3\xA9j\xC3\xA0/" + std::string(700, 'x') + ".go";  // over-long, non-ASCII
  r.ModTime = -5;
  r.Size = 0;
  r.IndexedAt = SysTime{};
  out.push_back(encodeFileRecord(r));
  Symbol empty;  // every field empty
  // Replaces the six symbols, while the imports, the long path and the negative time stay.
  r.Symbols = {empty};
  out.push_back(encodeFileRecord(r));
  return out;
}

// No expected results stand here, since the tree decoder's answer is the measure; a new case needs
// just its text. Raw literals pass backslashes through for the JSON parser to handle, while the
// bad UTF-8 cases use ordinary literals so that \xFF becomes a real byte.
const std::vector<std::string> kOddTexts = {
    // Keys written twice: the last counts, also when it has the wrong type.
    R"({"path":"a.go","path":"b.go","hash":"h1","hash":7,"language":"go"})",
    R"({"path":"a.go","symbols":[{"symbol":"A","kind":"x"}],"symbols":[{"symbol":"B"}]})",
    R"({"path":"a.go","symbols":[{"symbol":"A","symbol":5,"kind":"k","kind":"j"}]})",
    R"({"path":"a.go","symbols":[{"symbol":"A","methods":[{"kind":"m"}],"methods":[]}]})",
    // Wrong types read as empty.
    R"({"path":"a.go","language":1,"hash":null,"mtime":"5","size":true,"symbols":{}})",
    R"({"path":"a.go","symbols":[1,"x",null,{"symbol":"S","params":"p","calls":[1,"c",null],"security_related":1,"line":"3"}]})",
    R"({"path":"a.go","symbols":[{"symbol":"S","methods":[3,{"symbol":"m"},{"kind":7}]}]})",
    R"({"path":"a.go","imports":["a",1,null,"b"],"imports":["c"]})",
    R"({"path":"a.go","imports":"a"})",
    // Numbers the fast decoder leaves to the tree decoder.
    R"({"path":"a.go","mtime":1.5e3,"size":18446744073709551615})",
    R"({"path":"a.go","symbols":[{"symbol":"S","line":3.9,"depth":-0.0}]})",
    R"({"path":"a.go","symbols":[{"symbol":"S","methods":[{"symbol":"m","end_line":1e2}]}]})",
    R"({"path":"a.go","mtime":123456789012345678901234567890})",
    // Escapes, surrogate pairs, an escaped NUL.
    R"({"path":"\u00e9\ud83d\ude00\u0000x","symbols":[{"symbol":"\u65e5\n\"","doc":"\/"}]})",
    // Times.
    R"({"path":"a.go","indexed_at":"0001-01-01T00:00:00Z"})",
    R"({"path":"a.go","indexed_at":"not a time"})",
    R"({"path":"a.go","indexed_at":"2024-02-03T04:05:06.123456789+02:00"})",
    // Unknown keys, nesting the fast decoder leaves to the tree decoder.
    R"({"future":{"x":[1,2,{"y":null}]},"path":"a.go"})",
    std::string(R"({"path":"a.go","symbols":[)") +
        [] {
          std::string s;
          // With 80 levels the record decoder passes kFastDepth, 64, and gives up at the 65th
          // methods array. The summary decoder reads one level of methods and so does not hit that
          // limit. The second loop must close as many levels as this one opens.
          for (int i = 0; i < 80; ++i)
            s += R"({"symbol":"m","kind":"k","methods":[)";
          s += "{}";
          for (int i = 0; i < 80; ++i)
            s += "]}";
          return s;
        }() +
        "]}",
    // Failures: no path, not an object, not JSON, trailing bytes, bad UTF-8.
    R"({"language":"go"})",
    R"({"path":5})",
    R"(["path","a.go"])",
    R"("a.go")",
    R"({"path":"a.go")",
    R"({"path":"a.go"} x)",
    "{\"path\":\"a\xFF\xFE.go\",\"hash\":\"h\"}",
    "{\"path\":\"a.go\",\"symbols\":[{\"symbol\":\"\xC3\"}]}",
    R"({"path":"\ud800"})",
    "",
    "  {\"path\" : \"spaced.go\" }  ",
};

TEST(RecordDecode, FastDecodersAgreeWithTheTreeDecoder) {
  std::vector<std::string> texts = encodedTexts();
  texts.insert(texts.end(), kOddTexts.begin(), kOddTexts.end());
  for (const auto& text : texts) {
    // Names the failing text in the output, cut short because some texts are very long.
    SCOPED_TRACE(text.substr(0, 160));
    auto tree = fileRecordFromJsonTree(text);
    auto fast = fileRecordFromJson(text);
    // Prints the message of whichever side failed: if the tree decoder succeeded, a mismatch means
    // the fast one did not. The assertion also guards the dereferences below, and ends the test at
    // the first text that disagrees.
    ASSERT_EQ(fast.isOk(), tree.isOk()) << (tree ? fast.message() : tree.message());
    auto sum = recordSummaryFromJson(text);
    ASSERT_EQ(sum.isOk(), tree.isOk());
    // A refused text must give the same message through all three calls, so callers cannot tell
    // which decoder ran.
    if (!tree) {
      EXPECT_EQ(fast.message(), tree.message());
      EXPECT_EQ(sum.message(), tree.message());
      continue;
    }
    EXPECT_EQ(*fast, *tree);
    EXPECT_EQ(*sum, summarize(*tree));
    // Checks the third way to a summary, through the cached form, against the same result.
    EXPECT_EQ(makeCachedRecord(*tree)->summary(), summarize(*tree));
    EXPECT_EQ(encodeFileRecord(*fast), encodeFileRecord(*tree));
  }
}

// The expected numbers are written by hand, because the comparison above would not notice a
// mistake that all the decoders share.
TEST(RecordDecode, SummaryCountsNamedSymbolsAndKinds) {
  auto s = recordSummaryFromJson(
      R"({"path":"p.go","symbols":[{"symbol":"A","kind":"class","methods":[{"kind":"method"},)"
      R"({"kind":"method","methods":[{"kind":"deep"}]}]},{"kind":"class"},5]})");
  ASSERT_TRUE(s.isOk());
  // Just "A" counts: the second class has no name and the 5 reads as an empty symbol.
  EXPECT_EQ(s->SymbolCount, 1);
  using K = std::vector<std::pair<std::string, int64_t>>;
  // Both classes count, named or not, and both methods of "A". "deep" is a method of a method and
  // is left out, and the 5 adds the empty kind, last because it is met last.
  EXPECT_EQ(s->Kinds, (K{{"class", 2}, {"method", 2}, {"", 1}}));
}

}  // namespace
}  // namespace zv::index
