/*
 * Checks the text helpers against literal results, with hex escapes where the exact bytes matter.
 * The cases lean on the borders: limits of zero or exactly the text's length, cuts inside a
 * character, invalid UTF-8 and white space outside ASCII. The tests share no state, so each can
 * run alone.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(CompactText, WordsJoinedAndCut) {
  // The limit applies to the compacted text: 16 bytes go in, but the 3 bytes left fit in 10, so
  // nothing is cut.
  EXPECT_EQ(compactText(" \t\n a \r\n\t  b \n\t ", 10), "a b");
  // The three bytes of the ellipsis come on top of the limit, and only when something was dropped:
  // exactly 3 bytes at limit 3 stay bare.
  EXPECT_EQ(compactText("abcdef", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(compactText("abc", 3), "abc");
  EXPECT_EQ(compactText("", 0), "");
  EXPECT_EQ(compactText("x", 0), "\xE2\x80\xA6");
  // Unicode white space separates words too.
  EXPECT_EQ(compactText("a\u00a0\u3000b", 10), "a b");
  // The byte cut may split a character: n + 3 bytes.
  std::string cut = compactText("\xC3\xA9\xC3\xA9", 3);
  EXPECT_EQ(cut, "\xC3\xA9\xC3\xE2\x80\xA6");
  EXPECT_EQ(cut.size(), 6u);
}

TEST(FirstLine, TrimmedAndCutByCharacters) {
  EXPECT_EQ(firstLine("  refused: busy \r\nsecond line"), "refused: busy");
  // The line is taken before trimming, so a leading line break gives an empty result and not the
  // next line.
  EXPECT_EQ(firstLine("\nafter an empty first line"), "");
  EXPECT_EQ(firstLine("one"), "one");
  std::string e160;
  for (int i = 0; i < 160; ++i)
    e160 += "\xC3\xA9";  // 160 characters, 320 bytes
  EXPECT_EQ(firstLine(e160), e160);
  // The limit is 160 characters, not bytes: 320 bytes of é pass whole, and the 161st character
  // brings the ellipsis.
  EXPECT_EQ(firstLine(e160 + "x"), e160 + "\xE2\x80\xA6");
  // One word between blanks (Unicode ones too) ending in CR LF; 200
  // characters give 160 and the ellipsis; empty stays empty.
  EXPECT_EQ(firstLine(" \xC2\xA0word\xE3\x80\x80 \r\nnext"), "word");
  std::string cut160(160, 'a');
  cut160 += "\xE2\x80\xA6";
  EXPECT_EQ(firstLine(std::string(200, 'a')), cut160);
  EXPECT_EQ(firstLine(""), "");
}

TEST(EscapePathSegment, UnreservedKeptOthersAsUpperHex) {
  EXPECT_EQ(escapePathSegment("a-b._~Z9"), "a-b._~Z9");
  // The slash is escaped too, so the result stays one segment; é is escaped byte by byte.
  EXPECT_EQ(escapePathSegment("a/b c%\xC3\xA9"), "a%2Fb%20c%25%C3%A9");
  EXPECT_EQ(escapePathSegment(""), "");
}

TEST(Quote, GoStyleTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"team-boot", "\"team-boot\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff"
       "a\xC3",
       R"("\xffa\xc3")"},
      {"é日本🙂", "\"é日本🙂\""},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"\u0085", R"("\u0085")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\u2028", R"("\u2028")"},
      {" ", "\" \""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoteQ(c.in), c.want) << c.want;
}

TEST(Console, CodePage850) {
  EXPECT_EQ(decodeConsoleOutput("\x82"), "é");
  // In code page 850 the two bytes of é would be two other characters, so the UTF-8 check has to
  // come before the table.
  EXPECT_EQ(decodeConsoleOutput("é"), "é");  // valid UTF-8 unchanged
  EXPECT_EQ(decodeConsoleOutput("\x81\xA4\xE1\xD5"), "üñßı");
  EXPECT_EQ(decodeConsoleOutput("ok \x9c\xB0\xFF"), "ok £░\u00a0");
  // Explicit lengths keep the zero byte: Ç takes two bytes in UTF-8, and the zero makes three.
  EXPECT_EQ(decodeConsoleOutput(std::string("\x80\x00", 2)), std::string("Ç\0", 3));
  // Every upper byte maps to one valid character.
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string s = decodeConsoleOutput(std::string(1, static_cast<char>(b)));
    EXPECT_TRUE(utf8Valid(s)) << b;
    EXPECT_EQ(runeCount(s), 1u) << b;
    // U+00A0, from byte FF, is the lowest result; anything below it would be a control character
    // or ASCII.
    EXPECT_GE(decodeRune(s, 0).rune, 0xA0u) << b;
  }
}

TEST(UTF8, CutsCountsAndValidity) {
  std::string s = "aé日🙂";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(utf8CutBytes(s, 0), "");
  EXPECT_EQ(utf8CutBytes(s, 2), "a");
  EXPECT_EQ(utf8CutBytes(s, 3), "aé");
  // 日 takes bytes 3 to 5 and needs a limit of 6, so at 5 the cut falls back to the end of é.
  EXPECT_EQ(utf8CutBytes(s, 5), "aé");
  EXPECT_EQ(utf8CutBytes(s, 6), "aé日");
  EXPECT_EQ(utf8CutBytes(s, 9), "aé日");
  EXPECT_EQ(utf8CutBytes(s, 99), s);
  EXPECT_EQ(utf8CutBytes("a\xff\xfe", 2), "a\xff");  // invalid bytes count alone
  EXPECT_EQ(utf8CutRunes(s, 2), "aé");
  EXPECT_EQ(runeCount(s), 4u);
  // A truncated sequence counts once for each byte, not as one character.
  EXPECT_EQ(runeCount("\xE2\x82"), 2u);
  EXPECT_TRUE(utf8Valid(s));
  // In order: an overlong zero, a surrogate, a value above U+10FFFF, a truncated sequence and a
  // lone continuation byte.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_FALSE(utf8Valid(bad)) << bad;
  // ASCII runs are read eight bytes at a time: a sequence after any run
  // length, with or without ASCII behind it, is still judged as alone.
  for (size_t lead = 0; lead <= 17; ++lead)
    for (size_t tail : {size_t{0}, size_t{3}, size_t{9}}) {
      // Runs of 0 to 17 put the sequence at each position within an eight-byte step, and after one
      // and two full steps.
      const std::string a(lead, 'x'), z(tail, 'y');
      EXPECT_TRUE(utf8Valid(a + s + z)) << lead << " " << tail;
      for (const char* bad : {"\xC0\x80", "\xE2\x82", "\x80", "\xFF"})
        EXPECT_FALSE(utf8Valid(a + bad + z)) << lead << " " << tail << " " << bad;
    }
  // The literal is split because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(sanitizeUTF8("a\xff"
                         "b"),
            "a\uFFFDb");
  std::string out;
  appendRune(out, 0xD800);
  EXPECT_EQ(out, "\uFFFD");
}

TEST(Case, UnicodeTrimLowerUpperFold) {
  EXPECT_EQ(trimSpace(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace("x\u00a0"), "x");
  EXPECT_EQ(trimSpace("\u2003x"), "x");
  EXPECT_EQ(trimSpace("a\xff"), "a\xff");
  // U+0085 is white space as a character, but the lone byte 85 is invalid UTF-8 and has to stay.
  EXPECT_EQ(trimSpace("a\x85"), "a\x85");
  // ASCII blanks before a rune of more bytes, or a stray byte, at either end.
  EXPECT_EQ(trimSpace("{\"a\":1}\n"), "{\"a\":1}");
  EXPECT_EQ(trimSpace("\n \u00a0x\u3000 \r\n"), "x");
  EXPECT_EQ(trimSpace("\n\u00a0\n"), "");
  EXPECT_EQ(trimSpace(" \xc3\n"), "\xc3");
  EXPECT_EQ(toLower("ÀÉÎ ABC Σ"), "àéî abc σ");
  EXPECT_EQ(toUpper("àéî abc ÿ"), "ÀÉÎ ABC Ÿ");
  EXPECT_EQ(toLower("A\xff"
                    "B"),
            "a\xff"
            "b");
  EXPECT_EQ(asciiLower("ÀB"), "Àb");
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_TRUE(equalFold("Ünïcode", "üNÏCODE"));
  EXPECT_FALSE(equalFold("abc", "abd"));
  EXPECT_FALSE(equalFold("abc", "ab"));
  EXPECT_TRUE(isSpaceRune(0x2007));
  EXPECT_FALSE(isSpaceRune(0x200B));
}

TEST(Text, SplitFieldsAtAnyWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitFields(""), V{});
  EXPECT_EQ(splitFields(" \t\n "), V{});
  // U+3000 and U+00A0 separate; U+200B (zero width, not a space) does not.
  EXPECT_EQ(splitFields("  a\u3000b\tc\u00a0d  "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(splitFields("x\u200by"), V{"x\u200by"});
  // An invalid byte stays inside its field.
  EXPECT_EQ(splitFields("a\xff b"), (V{"a\xff", "b"}));
}

TEST(Text, LowerIntoReusesItsBufferAndFoldsNonASCIIFully) {
  // The buffer starts longer than each case, so old text left behind a shorter result would show.
  std::string buf = "a much longer text than any below";
  struct Case {
    std::string_view in, want;
  } cases[] = {{"AbC_9", "abc_9"}, {"", ""}, {"ÄRGER Über", "ärger über"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerInto(c.in, buf), c.want) << c.in;
    EXPECT_EQ(toLowerInto(c.in, buf), toLower(c.in)) << c.in;
  }
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST(SplitViewsInto, EveryPieceBetweenSeparatorsAppended) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a/b/c", {"a", "b", "c"}},
      {"/a/", {"", "a", ""}},
      {"a//b", {"a", "", "b"}},
      {"//", {"", "", ""}},
  };
  // The pieces are views into text, which is bound by reference and outlives got.
  for (const auto& [text, want] : cases) {
    // The entry already present shows that pieces are appended and the vector is not cleared.
    std::vector<std::string_view> got = {"kept"};
    splitViewsInto(text, '/', got);
    // A wrong size ends the test here, before got is indexed and its first entry is skipped.
    ASSERT_EQ(got.size(), want.size() + 1) << text;
    EXPECT_EQ(got[0], "kept");
    EXPECT_EQ(std::vector<std::string_view>(got.begin() + 1, got.end()), want) << text;
  }
}

}  // namespace
}  // namespace zv
